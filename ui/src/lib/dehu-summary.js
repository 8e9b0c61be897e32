// The last DEHú summary of the watched holders, behind the side bar's badge.
// `dehuSummaryStore` holds {summary}: the last `dehu_summary` reply
// ({checked, with_pending, pending, errors, last_checked_at}), or null until
// the first one.

import { writable } from 'svelte/store';
import { dehuSummary } from './commands.js';

export const dehuSummaryStore = writable(
  /** @type {{summary: import('./replies').DehuSummary | null}} */ ({ summary: null }),
);

/** Asks for a fresh summary; a failure keeps the previous one. */
export async function refreshDehuSummary() {
  try {
    const summary = await dehuSummary();
    dehuSummaryStore.set({ summary });
  } catch {
    /* the badge keeps its count; invokeCommand has queued the report */
  }
}

/** The number of pending items to show on the badge, or null for no badge. */
export function pendingCount(record) {
  const pending = record?.summary?.pending;
  return typeof pending === 'number' && pending > 0 ? pending : null;
}
