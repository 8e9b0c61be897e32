// The pages' type check sees a reply's field misspelt: the check is run, with
// the pages' own settings (ui/jsconfig.json) and reply shapes
// (src/lib/replies.d.ts), over small components that keep a reply in a state
// as the pages do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const checker = path.join(ui, 'node_modules/svelte-check/bin/svelte-check');

// The reply of vault_probe, as the page's command module gives it.
const fetcher = `/** @returns {Promise<import('./replies').VaultStatus>} */
  const vaultProbe = async () => /** @type {any} */ (globalThis).reply;`;

// A component that keeps the reply in a state, declared with `declaration`
// (its type comment, if any), and shows the reply's `field`.
const probe = (declaration, field) => `<script>
  ${fetcher}
  ${declaration}let status = $state(null);
  vaultProbe().then((s) => (status = s));
</script>
<p>{status?.${field}}</p>`;

const typed = "/** @type {import('./replies').VaultStatus | null} */\n  ";
const probes = {
  // A state declared without a type, then given the reply: the check must not
  // let it be anything at all.
  untyped: probe('', 'orgid'),
  // A state typed from the replies, with a field misspelt where it is shown.
  misspelt: probe(typed, 'orgid'),
  // The same, spelt right: the only one the check lets through.
  sound: probe(typed, 'org_id'),
};

// The findings of the check over one component, as "line:column text" lines.
function check(name, source) {
  // Inside ui/, so that the checker finds Svelte's own types as the pages do.
  const dir = mkdtempSync(path.join(ui, '.typecheck-probe-'));
  try {
    mkdirSync(path.join(dir, 'src'));
    copyFileSync(path.join(ui, 'src/lib/replies.d.ts'), path.join(dir, 'src/replies.d.ts'));
    writeFileSync(path.join(dir, `src/${name}.svelte`), source);
    // The pages' settings, read as JSON once their leading comment is taken off.
    const settings = readFileSync(path.join(ui, 'jsconfig.json'), 'utf8').replace(/^(\s*\/\/.*\n)+/, '');
    writeFileSync(path.join(dir, 'jsconfig.json'), settings);
    let out;
    try {
      out = execFileSync(
        process.execPath,
        [checker, '--workspace', dir, '--tsconfig', path.join(dir, 'jsconfig.json'), '--output', 'machine'],
        { encoding: 'utf8' },
      );
    } catch (e) {
      out = e.stdout;
    }
    return out
      .split('\n')
      .filter((line) => / ERROR /.test(line))
      .map((line) => line.replace(/^\d+ ERROR "[^"]*" /, ''));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('a reply kept in a state: a misspelt field, or a state without its type, fails the check', () => {
  assert.deepEqual(check('sound', probes.sound), [], 'the sound component passes');
  const misspelt = check('misspelt', probes.misspelt);
  assert.equal(misspelt.length, 1, misspelt.join('\n'));
  assert.match(misspelt[0], /Property 'orgid' does not exist on type 'VaultStatus'/);
  const untyped = check('untyped', probes.untyped);
  assert.ok(
    untyped.some((line) => /is not assignable to type 'null'/.test(line)),
    `a state without its type is refused:\n${untyped.join('\n')}`,
  );
});
