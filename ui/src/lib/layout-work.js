// The work the root layout starts once when it is mounted, and stops when it
// is taken down. None of the steps waits for another.

import { appInfo, vaultStatus, backupIfDue, telemetrySync } from './commands.js';
import { withBackupOutcome } from './backup-status.js';
import { refreshDehuSummary } from './dehu-summary.js';
import { installErrorListeners } from './error-reports.js';
import { startUpdateChecks } from './updater.js';

export const SUMMARY_EVERY_MS = 300_000; // five minutes
export const TELEMETRY_AFTER_MS = 15_000;

const defaultApi = { appInfo, vaultStatus, backupIfDue, refreshDehuSummary, telemetrySync, startUpdateChecks };

/**
 * Starts the layout's work; `onVersion` receives the version for the footer
 * ("dev" when `app_info` fails), `onStoreNotice` the text of the vault
 * status's `store_notice` when this start made the PC's damaged data anew.
 * Returns the function that cancels the repetitions, the pending telemetry
 * timer and the error listeners.
 * @param {object} [options]
 * @param {(version: string) => void} [options.onVersion]
 * @param {(text: string) => void} [options.onStoreNotice]
 * @param {EventTarget} [options.target]
 * @param {Partial<typeof defaultApi & { telemetryReport: typeof import('./commands.js').telemetryReport }>} [options.api]
 * @param {Pick<typeof globalThis, 'setInterval' | 'setTimeout' | 'clearInterval' | 'clearTimeout'>} [options.timers]
 */
export function startLayoutWork({
  onVersion = () => {},
  onStoreNotice = () => {},
  target = globalThis,
  api = {},
  timers = globalThis,
} = {}) {
  const a = { ...defaultApi, ...api };
  let stopped = false;
  const ignore = () => {};

  // 1. The version for the footer.
  a.appInfo().then(
    (info) => !stopped && onVersion(info?.version),
    () => !stopped && onVersion('dev'),
  );

  // 2. The notice of a store made anew, and the daily vault backup, only
  // after the vault status answered; one that fails or comes out incomplete
  // is shown on the settings page.
  a.vaultStatus().then((status) => {
    if (!stopped && typeof status?.store_notice === 'string') onStoreNotice(status.store_notice);
    return withBackupOutcome(a.backupIfDue).catch(ignore);
  }, ignore);

  // 3. The DEHú summary now and every five minutes.
  a.refreshDehuSummary();
  const summaryTimer = timers.setInterval(() => a.refreshDehuSummary(), SUMMARY_EVERY_MS);

  // 4. One telemetry pass fifteen seconds after start-up.
  const telemetryTimer = timers.setTimeout(() => {
    Promise.resolve()
      .then(() => a.telemetrySync(false))
      .catch(ignore);
  }, TELEMETRY_AFTER_MS);

  // 5. Reports of uncaught errors.
  const removeListeners = installErrorListeners(target, a.telemetryReport);

  // 6. The update checks.
  const stopUpdateChecks = a.startUpdateChecks();

  return () => {
    stopped = true;
    timers.clearInterval(summaryTimer);
    timers.clearTimeout(telemetryTimer);
    removeListeners();
    stopUpdateChecks();
  };
}
