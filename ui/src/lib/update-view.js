// What the update banner and the About page show for each phase of the
// update flow (lib/updater.js).

import { layoutTexts as L } from '../strings/layout.js';
import { acercaTexts as A } from '../strings/acerca.js';

/**
 * The banner above the page, or null: {kind: 'available', version} for the
 * offer with its button, {kind: 'text', text} while downloading and once ready.
 */
export function bannerView(state) {
  switch (state?.phase) {
    case 'available':
      return { kind: 'available', version: state.update?.version };
    case 'downloading':
      return { kind: 'text', text: L.bannerDownloading(state.update?.version, state.percent) };
    case 'ready':
      return { kind: 'text', text: L.bannerReady };
    default:
      return null;
  }
}

/** The check's moment as hours and minutes in the short es-ES time style ("9:05"). */
export function checkTime(at) {
  return new Date(at).toLocaleTimeString('es-ES', { timeStyle: 'short' });
}

/**
 * The About page's update control: {kind: 'available', version},
 * {kind: 'progress', text}, or {kind: 'button', label, disabled, note} where
 * note is the muted line after the button (or null).
 */
export function aboutUpdateView(state) {
  switch (state?.phase) {
    case 'available':
      return { kind: 'available', version: state.update?.version };
    case 'downloading':
      return {
        kind: 'progress',
        text:
          A.downloading +
          (state.percent === null || state.percent === undefined
            ? A.downloadingUnknown
            : A.downloadingPercent(state.percent)),
      };
    case 'ready':
      return { kind: 'progress', text: A.ready };
    default: {
      const checking = state?.phase === 'checking';
      let note = null;
      if (state?.phase === 'up-to-date') note = A.upToDate(checkTime(state.at));
      else if (state?.phase === 'error') note = A.checkFailed(state.message);
      return { kind: 'button', label: checking ? A.checking : A.check, disabled: checking, note };
    }
  }
}
