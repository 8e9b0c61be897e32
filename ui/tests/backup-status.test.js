// What became of this start's backup: kept when it failed or came out
// incomplete, forgotten once one is made whole, untouched when none was due.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { backupFailure, backupIncomplete, onBackupOutcome, withBackupOutcome } from '../src/lib/backup-status.js';

class MemoryStorage {
  #m = new Map();
  getItem(k) {
    return this.#m.has(k) ? this.#m.get(k) : null;
  }
  setItem(k, v) {
    this.#m.set(k, String(v));
  }
}
afterEach(() => {
  delete globalThis.sessionStorage;
});

test('a failed or incomplete backup is kept until one is made whole; none due changes nothing', async () => {
  globalThis.sessionStorage = new MemoryStorage();
  assert.equal(backupFailure(), '');
  const incomplete = 'la copia de seguridad /c/x-incompleta.certvault está incompleta: faltan 1';
  await assert.rejects(
    withBackupOutcome(() => Promise.reject(incomplete)),
    (e) => e === incomplete,
  );
  assert.equal(backupFailure(), incomplete);
  assert.equal(await withBackupOutcome(() => Promise.resolve(null)), null);
  assert.equal(backupFailure(), incomplete, 'no backup was due: the last failure stands');
  assert.equal(await withBackupOutcome(() => Promise.resolve('/c/x.certvault')), '/c/x.certvault');
  assert.equal(backupFailure(), '');
});

test('without a storage the backup still runs and nothing is kept', async () => {
  assert.equal(await withBackupOutcome(() => Promise.resolve('/c/x.certvault')), '/c/x.certvault');
  await assert.rejects(withBackupOutcome(() => Promise.reject('no')));
  assert.equal(backupFailure(), '');
});

test('a page open before the backup answered hears of its outcome until it stops listening', async () => {
  globalThis.sessionStorage = new MemoryStorage();
  const heard = [];
  const stop = onBackupOutcome(() => heard.push(backupFailure()));
  await assert.rejects(withBackupOutcome(() => Promise.reject('disco lleno')));
  assert.equal(await withBackupOutcome(() => Promise.resolve(null)), null);
  assert.equal(await withBackupOutcome(() => Promise.resolve('/c/x.certvault')), '/c/x.certvault');
  assert.deepEqual(heard, ['disco lleno', ''], 'a backup that was not due is no outcome');
  stop();
  await assert.rejects(withBackupOutcome(() => Promise.reject('otra')));
  assert.equal(heard.length, 2);
});

test('an incomplete backup is told from one that was not made', () => {
  const cases = [
    [
      'la copia de seguridad /c/velmoranquist-backup-2026-12-15-incompleta.certvault está incompleta: se ha guardado con 2',
      true,
    ],
    ['la copia de seguridad /c/con\nsalto está incompleta: x', true],
    ['error de acceso a la carpeta de la bóveda: No queda espacio en el dispositivo (os error 28)', false],
    ['la bóveda no está abierta', false],
    ['', false],
  ];
  for (const [text, incomplete] of cases) assert.equal(backupIncomplete(text), incomplete, text);
});
