// The keys every page knows, whatever has the focus: Ctrl+F (⌘F) goes to
// the page's search field, the one marked `data-page-search`.

/** What a key press asks of the page: 'search', or null for anything else. */
export function pageKey(e) {
  const mod = (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;
  if (mod && typeof e.key === 'string' && e.key.toLowerCase() === 'f') return 'search';
  return null;
}

/**
 * Does what the key asks in `root` (the page's main area): the search field
 * focused with its text selected. Answers whether the key was used (then the
 * browser's own action is not wanted).
 */
export function runPageKey(e, root) {
  if (pageKey(e) !== 'search') return false;
  const field = [...(root?.querySelectorAll('[data-page-search]') ?? [])].find(
    (el) => !el.disabled && el.getClientRects().length > 0,
  );
  if (!field) return false;
  field.focus();
  field.select?.();
  return true;
}
