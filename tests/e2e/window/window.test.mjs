// The real program under a virtual X server: it starts with a fresh HOME,
// creates its database, shows the entry page with the version, and leaves no panic log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scratchHome, APP_ID } from '../support.mjs';

test('the window opens on the entry page', async () => {
  const s = scratchHome();
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', process.env.VQ_PROGRAM], {
    env: { ...s.env, VQ_STARTUP_REPORT: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  try {
    const report = await new Promise((resolve, reject) => {
      let err = '';
      const timer = setTimeout(() => reject(new Error(`no start-up report: ${err}`)), 60000);
      child.stderr.on('data', (d) => {
        err += d;
        const m = /^startup-report (.*)$/m.exec(err);
        if (m) {
          clearTimeout(timer);
          resolve(JSON.parse(m[1]));
        }
      });
      child.on('exit', (code) => reject(new Error(`the program ended (${code}): ${err}`)));
    });
    assert.equal(report.title, 'Velmoranquist');
    assert.match(report.text, /Versión 0\.1\.48/);
    const data = path.join(s.home, '.local/share', APP_ID);
    assert.ok(statSync(path.join(data, 'velmoranquist.sqlite')).size > 0, 'the database was created');
    assert.ok(!existsSync(path.join(s.home, '.local/state', APP_ID, 'velmoranquist-panic.log')), 'no panic log');
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    await new Promise((r) => setTimeout(r, 300));
    s.cleanup();
  }
});

test('links and the history move between pages on the program’s own scheme', async () => {
  const s = scratchHome();
  const script = path.join(s.home, 'page-script.js');
  writeFileSync(
    script,
    `
    const wait = async (what) => {
      for (let i = 0; i < 400 && !what(); i += 1) await new Promise((r) => setTimeout(r, 25));
    };
    const h1 = () => document.querySelector('main h1')?.textContent;
    const out = {};
    await wait(() => h1() === 'Certificados');
    document.querySelector('aside a[href="/acerca"]').click();
    await wait(() => h1() === 'Acerca de Velmoranquist');
    out.link = { href: location.href, h1: h1(), active: document.querySelector('aside a[aria-current=page]')?.textContent };
    history.back();
    await wait(() => h1() === 'Certificados');
    out.back = { href: location.href, h1: h1() };
    setTimeout(() => window.__velmoranquist.invoke('plugin:process|exit', { code: 0 }), 100);
    return out;
    `,
    { mode: 0o600 },
  );
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', process.env.VQ_PROGRAM], {
    env: { ...s.env, VQ_TEST_PAGE_SCRIPT: script, NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  try {
    const result = await new Promise((resolve, reject) => {
      let err = '';
      const timer = setTimeout(() => reject(new Error(`no page-script result: ${err}`)), 60000);
      child.stderr.on('data', (d) => {
        err += d;
        const m = /^page-script(-error)? (.*)$/m.exec(err);
        if (m) {
          clearTimeout(timer);
          if (m[1]) reject(new Error(m[2]));
          else resolve(JSON.parse(m[2]));
        }
      });
    });
    assert.deepEqual(result, {
      link: { href: 'velmoranquist://localhost/acerca', h1: 'Acerca de Velmoranquist', active: 'Acerca de' },
      back: { href: 'velmoranquist://localhost/', h1: 'Certificados' },
    });
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    await new Promise((r) => setTimeout(r, 300));
    s.cleanup();
  }
});
