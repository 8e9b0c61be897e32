// What became of the vault backup of this start: the text of one that failed
// or came out incomplete stays beside the last backup on the settings page
// until a backup is made whole. The core does not count such a backup as
// made, so the next start tries again.
import { errorText } from './invoke.js';
import { readText, storageKeys, writeText } from './storage.js';

/** The text of the backup that failed or came out incomplete, or ''. */
export const backupFailure = () => readText('session', storageKeys.backupFailed, '') ?? '';

/**
 * True when the failure text is the core's for a backup written without the
 * certificates it could not read ("la copia de seguridad … está incompleta: …"),
 * false for one that was not written at all.
 */
export const backupIncomplete = (text) => /^la copia de seguridad .* está incompleta: /s.test(text);

const listeners = new Set();

/**
 * Calls `listener` after every noted outcome (a page opened before the
 * start-up backup answered learns of it); returns the function that stops it.
 */
export function onBackupOutcome(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Keeps the failure of a backup (its error), or forgets it after one made whole. */
export function noteBackupOutcome(error = null) {
  writeText('session', storageKeys.backupFailed, error === null ? '' : errorText(error));
  for (const listener of [...listeners]) listener();
}

/** Runs one backup command and notes its outcome; the reply or the error goes on. */
export function withBackupOutcome(run) {
  return run().then(
    (reply) => {
      // null: no backup was due, nothing changes.
      if (reply !== null && reply !== undefined) noteBackupOutcome();
      return reply;
    },
    (e) => {
      noteBackupOutcome(e);
      throw e;
    },
  );
}
