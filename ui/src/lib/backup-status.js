// What became of the vault backup of this start: the text of one that failed
// or came out incomplete stays beside the last backup on the settings page
// until a backup is made whole. The core does not count such a backup as
// made, so the next start tries again.
import { errorText } from './invoke.js';
import { readText, storageKeys, writeText } from './storage.js';

/** The text of the backup that failed or came out incomplete, or ''. */
export const backupFailure = () => readText('session', storageKeys.backupFailed, '') ?? '';

/** Keeps the failure of a backup (its error), or forgets it after one made whole. */
export function noteBackupOutcome(error = null) {
  writeText('session', storageKeys.backupFailed, error === null ? '' : errorText(error));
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
