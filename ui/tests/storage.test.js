// The pages' storage keys: values read back, and every failure falling back to the default.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { storageKeys, readText, writeText, readJson, writeJson } from '../src/lib/storage.js';

class MemoryStorage {
  #m = new Map();
  getItem(k) {
    return this.#m.has(k) ? this.#m.get(k) : null;
  }
  setItem(k, v) {
    this.#m.set(k, String(v));
  }
}
const broken = {
  getItem() {
    throw new Error('SecurityError');
  },
  setItem() {
    throw new Error('QuotaExceededError');
  },
};
afterEach(() => {
  delete globalThis.sessionStorage;
  delete globalThis.localStorage;
});

test('the keys', () => {
  assert.deepEqual(Object.values(storageKeys), [
    'velmoranquist:group',
    'velmoranquist:collapsed',
    'velmoranquist:notified',
    'velmoranquist:notif:holders-open',
    'velmoranquist:backup-failed',
    'velmoranquist:store-notice-seen',
  ]);
});

test('values read back from their own storage', () => {
  globalThis.sessionStorage = new MemoryStorage();
  globalThis.localStorage = new MemoryStorage();
  writeJson('session', storageKeys.collapsed, ['__none__', 'Talleres Sur']);
  writeText('local', storageKeys.holdersOpen, '0');
  assert.deepEqual(readJson('session', storageKeys.collapsed, []), ['__none__', 'Talleres Sur']);
  assert.equal(readText('local', storageKeys.holdersOpen, '1'), '0');
  assert.equal(readText('session', storageKeys.holdersOpen, '1'), '1', 'not in the other storage');
  globalThis.sessionStorage.setItem(storageKeys.group, '{no es json');
  assert.equal(readJson('session', storageKeys.group, false), false);
});

test('a storage that fails or is missing gives the defaults', () => {
  globalThis.sessionStorage = broken;
  assert.equal(readJson('session', storageKeys.group, true), true);
  assert.doesNotThrow(() => writeJson('session', storageKeys.group, false));
  assert.equal(readText('local', storageKeys.holdersOpen, '1'), '1'); // no localStorage at all
  assert.doesNotThrow(() => writeText('local', storageKeys.holdersOpen, '0'));
  const cyclic = {};
  cyclic.self = cyclic;
  globalThis.sessionStorage = new MemoryStorage();
  writeJson('session', storageKeys.collapsed, cyclic);
  assert.equal(readJson('session', storageKeys.collapsed, 'none'), 'none');
});
