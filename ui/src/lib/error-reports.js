// Reports of script errors that nothing caught, sent as telemetry reports of
// kind "frontend". The report goes through `telemetry_report`, whose own
// failure is ignored and never reported again.

import { cutUnits, errorText } from './invoke.js';
import { telemetryReport } from './commands.js';

/** "{message} ({file}:{line})"; file is the last "/"-segment of the script address, "?" without one. */
export function scriptErrorMessage(event) {
  const address = event?.filename;
  const file = address === undefined || address === null ? '?' : String(address).split('/').pop();
  return `${event?.message} (${file}:${event?.lineno})`;
}

/** "unhandled: " and the first 500 UTF-16 units of the failure's text. */
export function rejectionMessage(reason) {
  return `unhandled: ${cutUnits(errorText(reason), 500)}`;
}

/** Listens on `target` for both kinds; returns the function that stops listening. */
export function installErrorListeners(target, report = telemetryReport) {
  const send = (message) => {
    try {
      Promise.resolve(report('frontend', message, '', '')).catch(() => {});
    } catch {
      /* no channel to report through */
    }
  };
  const onError = (event) => send(scriptErrorMessage(event));
  const onRejection = (event) => send(rejectionMessage(event?.reason));
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}
