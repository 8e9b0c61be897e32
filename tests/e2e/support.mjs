// Shared helpers of the browser and window tests: scratch homes, the harness
// process, and Debian's Chromium through playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

/** A fresh HOME with the XDG folders inside it; removed by cleanup(). */
export function scratchHome() {
  const base = process.env.VQ_SCRATCH || tmpdir();
  mkdirSync(base, { recursive: true });
  const home = mkdtempSync(path.join(base, 'home-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_DATA_DIRS: path.join(home, 'system-share'),
  };
  return { home, env, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

/** The folder of the committed test sources (tests/): fixtures, tools, mocks. */
export const TESTS_DIR = fileURLToPath(new URL('..', import.meta.url));

export const APP_ID = 'es.marlowquendisvar.velmoranquist';

/** The program's version: CTest passes the build's; by hand, the project line of CMakeLists.txt. */
export const APP_VERSION =
  process.env.VQ_APP_VERSION ||
  /project\(velmoranquist VERSION ([0-9.]+)/.exec(
    readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'),
  )[1];

/**
 * Starts the harness with further options; resolves with its address once it
 * printed it. `prefix` is a command that runs the harness (for example in a
 * namespace of its own); it must exec the harness so that stop() reaches it.
 */
export function startHarness(env, args = [], prefix = []) {
  const exe = process.env.VQ_HARNESS;
  if (!exe) throw new Error('VQ_HARNESS is not set');
  const argv = [...prefix, exe, '--port', '0', ...args];
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ url: out.slice(0, nl).trim(), child, stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code, signal) => reject(new Error(`harness ended (${code ?? signal}): ${err}`)));
  });
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS, headless: true });
}

/** Calls a command through the harness's HTTP bridge directly. */
export async function invokeHttp(url, cmd, args = {}, headers = {}) {
  const r = await fetch(new URL('/__invoke', url), {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify({ cmd, args }),
  });
  return { status: r.status, body: await r.json() };
}

/**
 * A small file system of its own (tmpfs of `size`) mounted on the empty
 * folder `dir`, so that a test can fill it up: fill() takes every free block
 * (writes then fail with ENOSPC), free() gives them back, unmount() ends it.
 * Null when this process may not mount (mounting needs root).
 */
export function smallShare(dir, size = '1m') {
  if (process.getuid?.() !== 0) return null;
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0755`, 'tmpfs', dir], { encoding: 'utf8' });
  if (mounted.status !== 0) return null;
  const filler = path.join(dir, '.relleno');
  return {
    fill() {
      // dd ends with ENOSPC once the file system is full: that is the point.
      spawnSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=4k'], { encoding: 'utf8' });
    },
    free() {
      rmSync(filler, { force: true });
    },
    unmount() {
      spawnSync('umount', ['-l', dir], { encoding: 'utf8' });
    },
  };
}
