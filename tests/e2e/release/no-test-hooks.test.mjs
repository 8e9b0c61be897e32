// A program built without the test hooks (VQ_TEST_HOOKS off, as release
// builds are) runs no page script: with $VQ_TEST_PAGE_SCRIPT naming a script
// that ends the program through the command channel, it starts under a
// virtual X server, shows its entry page (its start-up report) and keeps
// running; the page-script variable is not even named in it. In a build with
// the hooks, the program itself runs first with the same script and ends
// with the script's code, so that the script is known to work.
//
//   VQ_RELEASE_PROGRAM  the program without the hooks
//   VQ_HOOKED_PROGRAM   the program with them (test builds only)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scratchHome } from '../support.mjs';

const RELEASE = process.env.VQ_RELEASE_PROGRAM;
const HOOKED = process.env.VQ_HOOKED_PROGRAM;
const TRACE_CODE = 37;
/**
 * Runs `program` with the page script and watches it for `watch` ms after it
 * showed its page; resolves with {code, report, stderr}, code null while it still ran.
 */
async function runWithPageScript(program, watch) {
  const s = scratchHome();
  const script = path.join(s.home, 'page-script.js');
  writeFileSync(script, `await window.__velmoranquist.invoke('plugin:process|exit', { code: ${TRACE_CODE} });`, {
    mode: 0o600,
  });
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', program], {
    env: { ...s.env, VQ_TEST_PAGE_SCRIPT: script, VQ_STARTUP_REPORT: '1', NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let stderr = '';
  try {
    return await new Promise((resolve, reject) => {
      let report = false;
      const timer = setTimeout(() => reject(new Error(`no start-up report: ${stderr}`)), 60000);
      child.stderr.on('data', (d) => {
        stderr += d;
        if (!report && /^startup-report /m.test(stderr)) {
          report = true;
          clearTimeout(timer);
          setTimeout(() => resolve({ code: null, report, stderr }), watch);
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        resolve({ code, report, stderr });
      });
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
}

const names = (program) => {
  const bytes = readFileSync(program);
  return ['VQ_TEST_PAGE_SCRIPT', 'VQ_TEST_SERVICES', 'vqTestStep'].filter((n) => bytes.includes(n));
};

test(
  'the program with the test hooks runs the page script, which ends it with its code',
  { skip: !HOOKED },
  async () => {
    // It ends at once; the long watch only keeps a slow machine from failing it.
    const run = await runWithPageScript(HOOKED, 30000);
    assert.equal(run.code, TRACE_CODE, run.stderr);
    assert.deepEqual(names(HOOKED), ['VQ_TEST_PAGE_SCRIPT', 'VQ_TEST_SERVICES', 'vqTestStep']);
  },
);

test('the program without the test hooks shows its page and runs no page script', async () => {
  assert.ok(RELEASE, 'VQ_RELEASE_PROGRAM is not set');
  // The script would have been started with the page: the watch is long enough for it to end the program.
  const run = await runWithPageScript(RELEASE, 2000);
  assert.equal(run.code, null, `it ended (${run.code}): ${run.stderr}`);
  assert.ok(run.report, 'its entry page was shown');
  assert.doesNotMatch(run.stderr, /^page-script/m);
  assert.deepEqual(names(RELEASE), [], 'it names none of the hooks');
});
