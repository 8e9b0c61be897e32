// The synchronisation page in headless Chromium through the harness, against
// the real core and a real vault folder. Two harnesses with their own HOME
// play two PCs of an office sharing the folder; only the shell's native
// dialogs are answered by the test (the harness has no window to show them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  APP_ID,
  TESTS_DIR,
  launchBrowser,
  until,
  callsOf,
  installCertificate,
  installCertificateWithBundle,
  run,
} from '../support.mjs';
import { OFFICE_PASSWORD, createVault, startPc, vaultEntry } from '../office_support.mjs';

const FILE_PASSWORD = 'fichero de paso';
// The remembered password needs the scratch Secret Service of scripts/test-session.
const KEYRING = Boolean(process.env.VQ_TEST_KEYRING);

let root;
let share; // the office's shared folder
let other; // the folder of another office's vault
let pcA;
let pcB;
let browser;

const storeDir = (pc) => path.join(pc.env.XDG_DATA_HOME, `${APP_ID}.certstore`);
// The screenshots of this suite (before and after of what it shows).
const SHOTS = path.join(path.dirname(process.env.VQ_PROGRAM ?? ''), 'window-screenshots', 'sync-page');

before(async () => {
  const base = process.env.VQ_SCRATCH || tmpdir();
  mkdirSync(base, { recursive: true });
  root = mkdtempSync(path.join(base, 'sync-page-'));
  share = path.join(root, 'compartida', 'oficina');
  other = path.join(root, 'otra-gestoria');
  mkdirSync(share, { recursive: true });
  mkdirSync(other, { recursive: true });
  pcA = await startPc({ name: 'pc-a' });
  pcB = await startPc({ name: 'pc-b' });
  browser = await launchBrowser();
  mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  pcA?.stop();
  pcB?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

/**
 * The page of one PC, every call recorded; the dialog calls are answered from
 * `dialogs.open` / `dialogs.save` (a path, or null for a cancelled dialog).
 */
async function openPage(pc) {
  const page = await browser.newPage();
  const calls = [];
  const dialogs = { open: null, save: null };
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/__invoke', async (route) => {
    const body = route.request().postDataJSON();
    calls.push(body);
    const m = /^plugin:dialog\|(open|save)$/.exec(body.cmd);
    if (!m) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: dialogs[m[1]] }) });
  });
  await page.goto(new URL('/sincronizacion', pc.harness.url).href);
  await page.locator('main h1').filter({ hasText: 'Sincronización' }).waitFor();
  return { page, calls, dialogs, errors };
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const field = (scope, name) => scope.getByLabel(name, { exact: true });
const message = (page) => page.getByTestId('sync-message');
const errorCard = (page) => page.getByTestId('sync-error');

const enabled = (page, name) =>
  page.waitForFunction(
    (label) => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === label && !b.disabled),
    name,
  );

// Whether the whole of the element is inside the page's view.
async function inView(page, locator) {
  const box = await locator.boundingBox();
  const view = page.viewportSize();
  return Boolean(box) && box.y >= -1 && box.y + box.height <= view.height + 1;
}

async function shows(locator, text) {
  await locator.filter({ hasText: text }).waitFor();
  assert.equal((await locator.textContent()).trim(), text);
}

let a; // PC A's page
let orgId;

test('a first PC: no folder, the folder picker, the create form and its checks, create', async () => {
  a = await openPage(pcA);
  const { page, calls, dialogs } = a;
  const folder = page.getByTestId('sync-folder');
  await page.getByText('Carpeta compartida de la organización', { exact: true }).waitFor();
  assert.equal(await folder.inputValue(), '');
  assert.equal(await folder.getAttribute('placeholder'), 'Sin configurar');
  await button(page, 'Elegir carpeta…').waitFor();
  assert.equal(await page.locator('[role="form"]').count(), 0, 'no form without a folder');

  // A cancelled picker changes nothing.
  await button(page, 'Elegir carpeta…').click();
  await until(() => callsOf(calls, 'plugin:dialog|open').length === 1, { what: 'the folder picker' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(callsOf(calls, 'vault_probe').length, 0);
  assert.equal(await folder.inputValue(), '');

  dialogs.open = share;
  await button(page, 'Elegir carpeta…').click();
  await page.getByText('Crear la bóveda de la organización', { exact: true }).waitFor();
  const pick = callsOf(calls, 'plugin:dialog|open').at(-1);
  assert.deepEqual(pick.args, {
    options: { directory: true, multiple: false, title: 'Carpeta compartida de la organización' },
  });
  assert.deepEqual(
    callsOf(calls, 'vault_probe').map((c) => c.args),
    [{ folder: share }],
  );
  assert.equal(await folder.inputValue(), share);
  await page
    .getByText(
      'En esa carpeta no hay ninguna bóveda. Elige la contraseña de la organización: la necesitará cada ' +
        'equipo la primera vez. Guárdala en un lugar seguro, sin ella no se puede recuperar nada.',
      { exact: true },
    )
    .waitFor();
  const remember = field(page, 'Recordar la contraseña en este equipo');
  assert.equal(await remember.isChecked(), true);

  // Seven characters (fourteen bytes): the form refuses to be sent, with its
  // message in Spanish (not the web view's own, in English).
  await field(page, 'Contraseña de la organización').fill('ñññññññ');
  await field(page, 'Repite la contraseña').fill('ñññññññ');
  await button(page, 'Crear bóveda').click();
  for (const name of ['Contraseña de la organización', 'Repite la contraseña']) {
    assert.deepEqual(
      await field(page, name).evaluate((e) => ({ valid: e.validity.valid, message: e.validationMessage })),
      { valid: false, message: 'la contraseña de la organización debe tener al menos 8 caracteres' },
      name,
    );
  }
  assert.equal(callsOf(calls, 'vault_create').length, 0);
  // Two different passwords: caught on the page.
  await field(page, 'Contraseña de la organización').fill(OFFICE_PASSWORD);
  await field(page, 'Repite la contraseña').fill(`${OFFICE_PASSWORD}!`);
  await button(page, 'Crear bóveda').click();
  await shows(errorCard(page), 'Las dos contraseñas no coinciden.');
  assert.equal(callsOf(calls, 'vault_create').length, 0);
  assert.equal(existsSync(path.join(share, 'velmoranquist')), false);

  await field(page, 'Repite la contraseña').fill(OFFICE_PASSWORD);
  if (!KEYRING) await remember.uncheck();
  await button(page, 'Crear bóveda').click();
  await shows(message(page), 'Bóveda creada y abierta.');
  assert.equal(await errorCard(page).count(), 0);
  assert.deepEqual(
    callsOf(calls, 'vault_create').map((c) => c.args),
    [{ folder: share, password: OFFICE_PASSWORD, remember: KEYRING }],
  );
  orgId = (await pcA.ok('vault_status')).org_id;
  assert.ok(existsSync(path.join(share, 'velmoranquist', 'vault.json')));
  assert.equal(
    (await page.getByTestId('sync-identity').textContent()).trim(),
    `Identificador ${orgId.slice(0, 8)} · contraseña ${KEYRING ? 'recordada' : 'no guardada'} en este equipo`,
  );
  await page
    .getByText(
      'Todavía no hay certificados en la bóveda. Para añadir uno, pulsa un certificado en la ' +
        'pantalla Certificados y elige «Guardar en la bóveda».',
      { exact: true },
    )
    .waitFor();
  assert.equal(await button(page, 'Elegir carpeta…').isDisabled(), true, 'no folder change while open');
  assert.equal(await button(page, 'Olvidar contraseña en este equipo').count(), KEYRING ? 1 : 0);
});

test('close, open with a wrong and a right password, remember and forget', async (t) => {
  const { page, calls } = a;
  await button(page, 'Cerrar').click();
  await shows(message(page), 'Bóveda cerrada en esta sesión.');
  await page.getByText('Abrir la bóveda', { exact: true }).waitFor();
  await page
    .getByText('En esa carpeta ya hay una bóveda. Introduce la contraseña de la organización.', { exact: true })
    .waitFor();
  assert.equal(await page.getByText('Certificados en la bóveda', { exact: true }).count(), 0);
  assert.equal(await page.getByTestId('sync-export').count(), 0);
  assert.equal(await button(page, 'Elegir carpeta…').isDisabled(), false);

  const password = field(page, 'Contraseña de la organización');
  await password.fill('no es esta');
  await button(page, 'Abrir').click();
  await shows(errorCard(page), 'la contraseña de la organización no es correcta');
  assert.equal(await message(page).count(), 0);
  assert.equal(await password.inputValue(), 'no es esta', 'the typed password stays');
  await page.getByText('Abrir la bóveda', { exact: true }).waitFor();

  await password.fill(OFFICE_PASSWORD);
  if (!KEYRING) await field(page, 'Recordar la contraseña en este equipo').uncheck();
  await button(page, 'Abrir').click();
  await shows(message(page), 'Bóveda abierta.');
  assert.equal(await errorCard(page).count(), 0);
  assert.deepEqual(
    callsOf(calls, 'vault_unlock').map((c) => c.args.password),
    ['no es esta', OFFICE_PASSWORD],
  );
  if (!KEYRING) return t.skip('no scratch Secret Service: run under scripts/test-session');

  assert.match(await page.getByTestId('sync-identity').textContent(), / · contraseña recordada en este equipo$/);
  await button(page, 'Olvidar contraseña en este equipo').click();
  await shows(message(page), 'Contraseña olvidada en este equipo.');
  assert.equal(await button(page, 'Olvidar contraseña en este equipo').count(), 0);
  // Forgetting closes the vault on this PC too: open it again, this time not remembered.
  await page.getByText('Abrir la bóveda', { exact: true }).waitFor();
  await field(page, 'Contraseña de la organización').fill(OFFICE_PASSWORD);
  await field(page, 'Recordar la contraseña en este equipo').uncheck();
  await button(page, 'Abrir').click();
  await shows(message(page), 'Bóveda abierta.');
  assert.match(await page.getByTestId('sync-identity').textContent(), / · contraseña no guardada en este equipo$/);
  assert.equal(await button(page, 'Olvidar contraseña en este equipo').count(), 0);
});

let fp;

test('synchronise now: the report after a second PC put a certificate into the vault', async () => {
  const { page, calls } = a;
  fp = installCertificate(storeDir(pcB), mkdtempSync(path.join(root, 'cert-')), { cn: 'GARCIA ANA - 12345678Z' });
  await pcB.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
  assert.equal(await pcB.ok('vault_upload', { fingerprint: fp }), null);
  const [entry] = await pcB.ok('vault_entries');

  await button(page, 'Sincronizar ahora').click();
  await message(page).waitFor();
  assert.match(
    (await message(page).textContent()).trim(),
    /^Sincronizado a las \d\d:\d\d: 1 cambio recibido, 0 enviados, 1 certificado de la bóveda sin instalar en este equipo\.$/,
  );
  assert.equal(callsOf(calls, 'sync_now').length, 1);

  const cells = await page.getByTestId('sync-entries').locator('tbody tr').first().locator('td').allTextContents();
  assert.equal(await page.getByTestId('sync-entries').locator('tbody tr').count(), 1);
  const d = new Date(entry.snapshot.not_after);
  const two = (n) => String(n).padStart(2, '0');
  assert.equal(cells[0], 'GARCIA ANA');
  assert.equal(cells[3], `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`);
  assert.equal(cells[4], '');
  assert.deepEqual(await page.getByTestId('sync-entries').locator('thead th').allTextContents(), [
    'Titular',
    'Tipo',
    'Fabricante',
    'Caduca',
    'Responsable',
  ]);
});

let file;

test('export the vault to a transfer file through the save dialog', async () => {
  const { page, calls, dialogs } = a;
  const form = page.getByTestId('sync-export');
  // Seven characters: refused by the form with its Spanish message.
  await field(form, 'Contraseña del fichero').fill('1234567');
  await field(form, 'Repite la contraseña').fill('1234567');
  await button(page, 'Exportar .certvault…').click();
  assert.deepEqual(
    await field(form, 'Contraseña del fichero').evaluate((e) => ({
      valid: e.validity.valid,
      message: e.validationMessage,
    })),
    { valid: false, message: 'la contraseña del fichero debe tener al menos 8 caracteres' },
  );
  assert.equal(callsOf(calls, 'plugin:dialog|save').length, 0);
  await field(form, 'Contraseña del fichero').fill(FILE_PASSWORD);
  await field(form, 'Repite la contraseña').fill(`${FILE_PASSWORD}?`);
  await button(page, 'Exportar .certvault…').click();
  await shows(errorCard(page), 'Las dos contraseñas del fichero no coinciden.');
  assert.equal(callsOf(calls, 'plugin:dialog|save').length, 0);
  // The answer is next to the button that asked, in view.
  assert.equal(await form.getByTestId('sync-error').count(), 1, 'the error inside the export form');
  assert.ok(
    await inView(page, errorCard(page)),
    `the error in view: ${JSON.stringify(await errorCard(page).boundingBox())}`,
  );
  assert.ok(await inView(page, button(page, 'Exportar .certvault…')), 'beside the button, in view');

  // A cancelled save dialog sends nothing.
  await field(form, 'Repite la contraseña').fill(FILE_PASSWORD);
  dialogs.save = null;
  await button(page, 'Exportar .certvault…').click();
  await until(() => callsOf(calls, 'plugin:dialog|save').length === 1, { what: 'the save dialog' });
  await enabled(page, 'Exportar .certvault…');
  assert.equal(await errorCard(page).count(), 0);
  assert.equal(callsOf(calls, 'certvault_export').length, 0);

  file = path.join(root, 'copia.certvault');
  dialogs.save = file;
  await button(page, 'Exportar .certvault…').click();
  await shows(message(page), 'Copia guardada con 1 certificado.');
  assert.equal(await form.getByTestId('sync-message').count(), 1, 'the success inside the export form');
  assert.ok(await inView(page, message(page)), 'the success in view');
  const save = callsOf(calls, 'plugin:dialog|save').at(-1);
  assert.deepEqual(save.args, {
    options: {
      title: 'Guardar copia de la bóveda',
      defaultPath: `boveda-${new Date().toISOString().slice(0, 10)}.certvault`,
      filters: [{ name: 'Bóveda Velmoranquist', extensions: ['certvault'] }],
    },
  });
  assert.deepEqual(
    callsOf(calls, 'certvault_export').map((c) => c.args),
    [{ path: file, fingerprints: null, password: FILE_PASSWORD }],
  );
  assert.ok(existsSync(file));
  assert.equal(await field(form, 'Contraseña del fichero').inputValue(), '');
  assert.equal(await field(form, 'Repite la contraseña').inputValue(), '');
});

test('import the transfer file into another office vault on the second PC', async () => {
  const b = await openPage(pcB);
  const { page, calls, dialogs } = b;
  await page.getByTestId('sync-identity').waitFor();
  await button(page, 'Cerrar').click();
  await shows(message(page), 'Bóveda cerrada en esta sesión.');
  dialogs.open = other;
  await button(page, 'Elegir carpeta…').click();
  await page.getByText('Crear la bóveda de la organización', { exact: true }).waitFor();
  await field(page, 'Contraseña de la organización').fill('otra contraseña');
  await field(page, 'Repite la contraseña').fill('otra contraseña');
  await field(page, 'Recordar la contraseña en este equipo').uncheck();
  await button(page, 'Crear bóveda').click();
  await shows(message(page), 'Bóveda creada y abierta.');

  const form = page.getByTestId('sync-import');
  const chosen = page.getByTestId('sync-file');
  assert.equal(await chosen.inputValue(), '');
  assert.equal(await chosen.getAttribute('placeholder'), 'Ningún fichero elegido');
  assert.equal(await button(page, 'Importar').isDisabled(), true, 'no file chosen');

  dialogs.open = file;
  await button(page, 'Elegir fichero…').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="sync-file"]').value !== '');
  assert.equal(await chosen.inputValue(), file);
  assert.deepEqual(callsOf(calls, 'plugin:dialog|open').at(-1).args, {
    options: {
      directory: false,
      multiple: false,
      title: 'Fichero .certvault',
      filters: [{ name: 'Bóveda Velmoranquist', extensions: ['certvault'] }],
    },
  });

  // A wrong file password keeps the file and the password.
  await field(form, 'Contraseña del fichero').fill('no es esta');
  await button(page, 'Importar').click();
  await errorCard(page).waitFor();
  assert.equal(await chosen.inputValue(), file);
  assert.equal(await field(form, 'Contraseña del fichero').inputValue(), 'no es esta');

  await field(form, 'Contraseña del fichero').fill(FILE_PASSWORD);
  await button(page, 'Importar').click();
  await shows(message(page), 'Importado: 1 nuevo, 0 actualizados, 0 ya estaban al día.');
  assert.equal(await errorCard(page).count(), 0);
  assert.equal(await chosen.inputValue(), '');
  assert.equal(await field(form, 'Contraseña del fichero').inputValue(), '');
  const first = page.getByTestId('sync-entries').locator('tbody tr').first().locator('td').first();
  assert.equal(await first.textContent(), 'GARCIA ANA');
  assert.deepEqual(
    (await pcB.ok('vault_entries')).map((e) => e.fingerprint),
    [fp],
  );
  assert.equal((await pcB.ok('vault_status')).folder, other);
  assert.deepEqual(b.errors, []);
  assert.deepEqual(a.errors, []);
});

test('an import that leaves a record out: the page names it under the message, as text', async () => {
  // Two certificates with their PKCS#12 made by the openssl tool; the file
  // carries the second one's bundle under the first one's entry too.
  const work = path.join(root, 'cambiado');
  const made = (name, cn) => installCertificateWithBundle(work, name, cn);
  const x = made('x', 'RUIZ EVA - 11111111H');
  const y = made('y', 'PEREZ LUIS - 87654321X');
  const entryOf = (fp, holder) => {
    const entry = vaultEntry(fp, 0, { alias: '', updated_at: 1700000000, updated_by: 'otro@pc' });
    entry.snapshot.holder = holder;
    return entry;
  };
  const crafted = path.join(work, 'cambiado.certvault');
  run('/usr/bin/python3', [path.join(TESTS_DIR, 'tools', 'certvault_tool.py'), 'write', crafted], {
    input: JSON.stringify({
      password: FILE_PASSWORD,
      records: [
        { entry: entryOf(x.fp, 'EVA <b>RUIZ</b>'), bundle: y.bundle },
        { entry: entryOf(y.fp, 'PEREZ LUIS'), bundle: y.bundle },
      ],
    }),
  });

  const { page, dialogs, errors } = await openPage(pcB);
  await page.getByTestId('sync-identity').waitFor();
  dialogs.open = crafted;
  await button(page, 'Elegir fichero…').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="sync-file"]').value !== '');
  await field(page.getByTestId('sync-import'), 'Contraseña del fichero').fill(FILE_PASSWORD);
  await button(page, 'Importar').click();
  await page.locator('[data-testid="sync-message"], [data-testid="sync-error"]').first().waitFor();
  assert.equal(await errorCard(page).count(), 0, 'refused: ' + (await errorCard(page).allTextContents()).join(''));
  await shows(message(page), 'Importado: 1 nuevo, 0 actualizados, 0 ya estaban al día.');
  const line = page.getByTestId('sync-left-out');
  assert.equal(
    await line.textContent(),
    `No se ha importado 1 certificado del fichero: EVA <b>RUIZ</b> (huella ${x.fp.slice(0, 8)}…): ` +
      'la clave no corresponde a este certificado.',
  );
  assert.equal(await line.locator('b').count(), 0, 'the holder is text, not markup');
  await until(() => inView(page, line), { what: 'the line to come into view' });
  assert.equal(await page.getByTestId('sync-import').getByTestId('sync-left-out').count(), 1, 'beside the import');
  const listed = (await pcB.ok('vault_entries')).map((e) => e.fingerprint);
  assert.equal(listed.includes(y.fp), true);
  assert.equal(listed.includes(x.fp), false);
  await page.screenshot({ path: path.join(SHOTS, 'sync-import-left-out.png'), fullPage: false });

  // The next action's result takes its place.
  await button(page, 'Sincronizar ahora').click();
  await message(page).filter({ hasText: 'Sincronizado' }).waitFor();
  assert.equal(await line.count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('without a Secret Service, «Recordar» ticked: the vault is created and open, and the page says why it was not remembered', async () => {
  const lone = await startPc({
    name: 'pc-sin-llavero',
    env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, 'sin-bus')}` },
  });
  try {
    const folder = path.join(root, 'sin-llavero');
    mkdirSync(folder);
    const { page, dialogs, errors } = await openPage(lone);
    dialogs.open = folder;
    await button(page, 'Elegir carpeta…').click();
    await page.getByText('Crear la bóveda de la organización', { exact: true }).waitFor();
    assert.equal(await field(page, 'Recordar la contraseña en este equipo').isChecked(), true);
    await field(page, 'Contraseña de la organización').fill(OFFICE_PASSWORD);
    await field(page, 'Repite la contraseña').fill(OFFICE_PASSWORD);
    await button(page, 'Crear bóveda').click();
    await shows(message(page), 'Bóveda creada y abierta.');
    assert.equal(await errorCard(page).count(), 0);
    await shows(
      page.getByTestId('sync-remember-failure'),
      'No se ha recordado la contraseña en este equipo: este escritorio no tiene un gestor de credenciales ' +
        '(Secret Service) que pueda guardarla. La bóveda está abierta; la próxima vez habrá que escribir la contraseña.',
    );
    assert.match(await page.getByTestId('sync-identity').textContent(), / · contraseña no guardada en este equipo$/);
    assert.equal(await page.getByText('Crear la bóveda de la organización', { exact: true }).count(), 0);
    await page.screenshot({ path: path.join(SHOTS, 'sync-sin-llavero.png'), fullPage: false });

    // Closed and opened again with the box ticked: opened, said again.
    await button(page, 'Cerrar').click();
    await page.getByText('Abrir la bóveda', { exact: true }).waitFor();
    assert.equal(await page.getByTestId('sync-remember-failure').count(), 0);
    await field(page, 'Contraseña de la organización').fill(OFFICE_PASSWORD);
    await button(page, 'Abrir').click();
    await shows(message(page), 'Bóveda abierta.');
    await page.getByTestId('sync-remember-failure').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await lone.stop();
  }
});

test('a vault of 2,000 certificates: a busy line and no empty-state text before the answer, then a windowed list', async () => {
  const big = path.join(root, 'grande');
  const fps = Array.from({ length: 2000 }, (_, i) => i.toString(16).toUpperCase().padStart(64, '0'));
  createVault(big, fps, { nifs: true });
  const pc = await startPc({ name: 'pc-grande' });
  try {
    const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    let release;
    const held = new Promise((r) => (release = r));
    let asked = 0;
    await page.route('**/__invoke', async (route) => {
      const body = route.request().postDataJSON();
      if (body.cmd === 'plugin:dialog|open') {
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: big }) });
      }
      if (body.cmd === 'vault_entries') {
        asked += 1;
        await held; // the answer waits until the test has looked
      }
      return route.continue();
    });
    await page.goto(new URL('/sincronizacion', pc.harness.url).href);
    await button(page, 'Elegir carpeta…').click();
    await page.getByText('Abrir la bóveda', { exact: true }).waitFor();
    await field(page, 'Contraseña de la organización').fill(OFFICE_PASSWORD);
    await field(page, 'Recordar la contraseña en este equipo').uncheck();
    await button(page, 'Abrir').click();
    await until(() => asked === 1, { what: 'the entries asked for' });
    await page.getByTestId('sync-busy').waitFor();
    await shows(page.getByTestId('sync-busy'), 'Leyendo los certificados de la bóveda…');
    await page.getByTestId('sync-entries-loading').waitFor();
    assert.equal(await page.getByText('Todavía no hay certificados en la bóveda', { exact: false }).count(), 0);
    await page.screenshot({ path: path.join(SHOTS, 'sync-2000-leyendo.png') });
    release();

    const table = page.getByTestId('sync-entries');
    // Reading 2,000 entries takes its time on a busy machine; what is checked is the order.
    await table.waitFor({ timeout: 120000 });
    await until(async () => (await page.getByTestId('sync-busy').count()) === 0, { what: 'the busy line to go' });
    assert.equal(await table.getAttribute('aria-rowcount'), '2001');
    const drawn = () => table.locator('tbody tr:not(.window-spacer)').count();
    assert.ok((await drawn()) < 200, `only the lines around the view are drawn: ${await drawn()}`);
    // The list scrolls in a box of its own, which keeps the list's height; the
    // page stays short, the cards in their order, the transfer forms a short
    // scroll after the list.
    const sizes = await page.evaluate(() => {
      const box = document.querySelector('[data-testid="sync-entries-box"]');
      return {
        page: document.documentElement.scrollHeight,
        box: box.getBoundingClientRect().height,
        list: box.scrollHeight,
        cards: [...document.querySelectorAll('main .card h2')].map((h) => h.textContent.trim()),
      };
    });
    assert.ok(sizes.list > 2000 * 20, `the box keeps the list's height: ${sizes.list}`);
    assert.ok(sizes.box <= 768 * 0.6 + 1, `the box is at most 60 % of the window: ${sizes.box}`);
    assert.ok(sizes.page < 3 * 768, `the page is a few screens tall: ${sizes.page}`);
    assert.deepEqual(sizes.cards, [
      'Carpeta compartida de la organización',
      'Bóveda abierta',
      'Certificados en la bóveda',
      'Copia de seguridad o traspaso',
      'Importar un fichero .certvault',
    ]);
    await page.screenshot({ path: path.join(SHOTS, 'sync-2000-lista.png') });
    for (const name of ['Exportar .certvault…', 'Importar']) {
      await button(page, name).scrollIntoViewIfNeeded();
      assert.ok(await inView(page, button(page, name)), `«${name}» in view`);
    }
    await page.screenshot({ path: path.join(SHOTS, 'sync-2000-transferencia.png') });
    // At the end of the list: still a window, ending at the last line, which is
    // in view in its box. The window settles over a few frames as the lines
    // drawn anew are measured, so the end is asked for again until it has (as a
    // user presses End again), and the rows are read in one go in the page,
    // never half re-drawn.
    await until(
      () =>
        page.evaluate(() => {
          const box = document.querySelector('[data-testid="sync-entries-box"]');
          box.scrollTop = box.scrollHeight;
          const body = box.querySelector('tbody');
          const last = body && body.lastElementChild;
          if (!last || last.classList.contains('window-spacer')) return false;
          const r = last.getBoundingClientRect();
          return (
            body.firstElementChild.classList.contains('window-spacer') &&
            r.height > 0 &&
            r.bottom <= box.getBoundingClientRect().bottom + 1
          );
        }),
      { what: 'the window to end at the last line, in view in its box' },
    );
    assert.ok((await drawn()) < 200);
    assert.equal(await page.getByText('Todavía no hay certificados en la bóveda', { exact: false }).count(), 0);

    // Ajustes lists the 2,000 holders with a NIF to watch: in a box of its
    // own, drawn around its view, down to the last one.
    await page.locator('aside a', { hasText: 'Ajustes' }).click();
    const watch = page.getByTestId('watch-list');
    await watch.waitFor({ timeout: 120000 });
    await page.getByTestId('watch-intro').filter({ hasText: 'de 2000 vigilados' }).waitFor();
    const listed = () => watch.locator('li:not(.window-spacer)').count();
    assert.ok((await listed()) < 200, `only the holders around the view are drawn: ${await listed()}`);
    await until(
      () =>
        watch.evaluate((ul) => {
          const box = ul.parentElement;
          box.scrollTop = box.scrollHeight;
          const last = ul.lastElementChild;
          const r = last.getBoundingClientRect();
          return (
            !last.classList.contains('window-spacer') &&
            r.height > 0 &&
            r.bottom <= box.getBoundingClientRect().bottom + 1
          );
        }),
      { what: 'the watch list to end at its last holder' },
    );
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await pc.stop();
  }
});
