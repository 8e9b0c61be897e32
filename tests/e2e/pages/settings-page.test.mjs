// The settings page in headless Chromium through the harness, against the
// real core: certificates made by the openssl tool in the folder stores of
// scratch homes, vaults shared by two harnesses through one folder, and the
// telemetry API mock. Each section is saved and read back after a reload.
// The page's native dialogs (folder picker, confirmation) are answered in its
// command channel by the test, as the harness has no shell modules; so is
// dehu_summary, which the layout asks for and this page does not use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  scratchHome,
  launchBrowser,
  TESTS_DIR,
  until,
  run,
  fingerprint,
  callsOf,
  okReply,
  failReply,
  startTelemetryMock,
  makeFixtureCerts,
  saveOrgProfile,
  sidewaysOf,
} from '../support.mjs';
import { OFFICE_PASSWORD, metaRecord, startPc } from '../office_support.mjs';

const STORE = 'es.marlowquendisvar.velmoranquist.certstore';
// Only the scratch keyring of scripts/test-session may be written to.
const keyring = Boolean(process.env.VQ_TEST_KEYRING);
const TOKEN_TARGET = 'es.marlowquendisvar.velmoranquist.telemetry';
// A session bus address where nothing answers: a desktop without a Secret Service.
const NO_BUS = 'unix:path=/nonexistent/velmoranquist-bus';
const THRESHOLD_TEXT = 'ajustes no válidos: los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos';

const cleanups = [];
let browser;
let fixtures; // { folder, der: name -> Buffer, key, fp: name -> fingerprint }
let mock;

function makeFixtures() {
  const scratch = scratchHome();
  cleanups.push(scratch.cleanup);
  const folder = path.join(scratch.home, 'certs');
  makeFixtureCerts(folder);
  const p = (n) => path.join(folder, n);
  // An agency seal that expires in 45 days.
  run('openssl', [
    'req',
    '-new',
    '-config',
    p('req.cnf'),
    '-key',
    p('leaf-ec.key'),
    '-out',
    p('corto.csr'),
    '-subj',
    '/C=ES/O=GESTORIA CORTA SL/organizationIdentifier=VATES-B11111111/CN=GESTORIA CORTA SL',
  ]);
  run('openssl', [
    'x509',
    '-req',
    '-in',
    p('corto.csr'),
    '-CA',
    p('ca-accv.pem'),
    '-CAkey',
    p('ca.key'),
    '-set_serial',
    '91',
    '-days',
    '45',
    '-extfile',
    p('ext.cnf'),
    '-extensions',
    'sign',
    '-outform',
    'DER',
    '-out',
    p('corto.der'),
  ]);
  // A natural person whose name carries accents.
  run('openssl', [
    'req',
    '-new',
    '-config',
    p('req.cnf'),
    '-key',
    p('leaf-ec.key'),
    '-out',
    p('ana.csr'),
    '-subj',
    '/C=ES/serialNumber=IDCES-87654321X/GN=ANA/SN=RUIZ LÓPEZ/CN=RUIZ LÓPEZ ANA - 87654321X',
  ]);
  run('openssl', [
    'x509',
    '-req',
    '-in',
    p('ana.csr'),
    '-CA',
    p('ca-fnmt.pem'),
    '-CAkey',
    p('ca.key'),
    '-set_serial',
    '92',
    '-days',
    '365',
    '-extfile',
    p('ext.cnf'),
    '-extensions',
    'sign',
    '-outform',
    'DER',
    '-out',
    p('ana.der'),
  ]);
  const der = {};
  const fp = {};
  for (const n of ['persona', 'representante', 'sello', 'corto', 'ana', 'otro']) {
    der[n] = readFileSync(p(`${n}.der`));
    fp[n] = fingerprint(der[n]);
  }
  return { folder, der, fp, key: readFileSync(p('leaf-ec.p8')) };
}

const mockRequests = async (m) => (await fetch(new URL('/requests', m.control))).json();

/**
 * One PC: a scratch home whose current-user store holds the named
 * certificates, and a harness that talks to the telemetry mock. Without
 * `bus` it has no Secret Service.
 */
async function officePc(certs, { bus = NO_BUS, telemetry = mock } = {}) {
  const pc = await startPc({
    name: `pc-${cleanups.length}`,
    env: { DBUS_SESSION_BUS_ADDRESS: bus ?? process.env.DBUS_SESSION_BUS_ADDRESS },
    args: ['--telemetry-base', telemetry.base, '--ca-file', telemetry.ca_file],
    prepare(env) {
      const store = path.join(env.XDG_DATA_HOME, STORE);
      mkdirSync(store, { recursive: true, mode: 0o700 });
      for (const n of certs) {
        writeFileSync(path.join(store, `${fixtures.fp[n]}.der`), fixtures.der[n]);
        writeFileSync(path.join(store, `${fixtures.fp[n]}.key`), fixtures.key, { mode: 0o600 });
      }
    },
  });
  cleanups.push(() => pc.stop());
  return pc;
}

const summary = okReply({ checked: 0, with_pending: 0, pending: 0, errors: 0, last_checked_at: null });

/**
 * Opens the settings page of `pc`. Every call is recorded in `calls` with its
 * reply; `replies` maps a call name to an envelope, or to a function of the
 * arguments giving one, which the page receives in place of the core's answer.
 */
async function openSettings(pc, replies = {}) {
  const page = await browser.newPage();
  const calls = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const answers = { dehu_summary: summary, ...replies };
  await page.route('**/__invoke', async (route) => {
    const body = route.request().postDataJSON();
    const entry = { cmd: body.cmd, args: body.args, reply: undefined };
    calls.push(entry);
    const stub = answers[body.cmd];
    try {
      if (stub === undefined) {
        const response = await route.fetch();
        const reply = await response.json();
        await route.fulfill({ response });
        entry.reply = reply;
        return;
      }
      const reply = typeof stub === 'function' ? await stub(body.args) : stub;
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) });
      entry.reply = reply;
    } catch (e) {
      // A call still on its way when the test closed the page (or while it closes).
      if (!page.isClosed() && !/disposed|closed/.test(String(e))) throw e;
    }
  });
  await page.goto(new URL('/ajustes', pc.url).href);
  await loaded(page, calls);
  return { page, calls, errors, answers };
}

/** Waits until the page's load finished: the settings form and the telemetry status are in. */
async function loaded(page, calls) {
  await page.getByRole('form', { name: 'Avisos de caducidad' }).waitFor();
  await until(() => calls.some((c) => c.cmd === 'telemetry_status' && c.reply), { what: 'telemetry_status' });
}

async function reload(page, calls) {
  calls.length = 0;
  await page.reload();
  await loaded(page, calls);
}

/** The answered call of that name that `match` accepts (waits for it). */
const answered = (calls, cmd, match = () => true) =>
  until(() => calls.find((c) => c.cmd === cmd && c.reply && match(c.args)), { what: cmd });

const squash = (t) => t.replace(/\s+/g, ' ').trim();
const textOf = async (locator) => squash(await locator.textContent());
const errorCard = (page) => page.getByTestId('error-card');
const section = (page, heading) =>
  page.locator('section.card, form.card').filter({ has: page.getByRole('heading', { name: heading, exact: true }) });

/** Waits until the next whole second: the core keeps only strictly later changes of a client. */
async function nextSecond() {
  const now = Math.floor(Date.now() / 1000);
  await until(() => Math.floor(Date.now() / 1000) > now, { what: 'the next second' });
}

before(async () => {
  fixtures = makeFixtures();
  mock = await startTelemetryMock();
  cleanups.push(mock.stop);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const c of cleanups.reverse()) c();
});

test('the page shows its sections with their texts, the backup buttons off without a folder', async () => {
  const pc = await officePc(['persona', 'sello']);
  const { page, errors } = await openSettings(pc);
  assert.equal(await page.locator('main h1').textContent(), 'Ajustes');
  assert.equal(await errorCard(page).count(), 0);

  const profile = page.getByRole('form', { name: 'Tu gestoría' });
  assert.equal(
    await textOf(profile.locator('p').first()),
    'Quién usa Velmoranquist y cómo contactar contigo si algo falla o para ofertas, solo si lo autorizas.',
  );
  for (const label of ['Gestoría o despacho', 'Persona de contacto', 'Teléfono', 'Correo']) {
    await profile.getByLabel(label, { exact: true }).waitFor();
  }
  assert.equal(await profile.getByLabel('Correo').getAttribute('type'), 'email');
  assert.equal(await profile.getByLabel('Teléfono').getAttribute('type'), 'tel');
  assert.deepEqual(
    await Promise.all(
      ['Gestoría o despacho', 'Persona de contacto', 'Teléfono', 'Correo'].map((l) =>
        profile.getByLabel(l, { exact: true }).getAttribute('maxlength'),
      ),
    ),
    ['120', '120', '40', '160'],
  );
  await profile
    .getByLabel('Podéis llamarme o escribirme para contarme ofertas y novedades de Velmoranquist.')
    .waitFor();

  const telemetry = section(page, 'Datos de uso e informes de error');
  assert.equal(await telemetry.getByLabel('Compartir datos de uso con Marlowquendis Var').isChecked(), true);
  assert.equal(
    await textOf(page.getByTestId('telemetry-note')),
    'Una vez al día se envía: versión de la app y del sistema, número de certificados y de los que caducan pronto, ' +
      'si hay bóveda y cuántos certificados se vigilan en DEHú, más los errores que haya dado la app. ' +
      'Nunca se envían los certificados, sus titulares, NIF o notificaciones.',
  );
  assert.equal(await page.getByTestId('telemetry-note').locator('strong').textContent(), 'Nunca');
  const box = telemetry.getByLabel('¿Algo no funciona? Cuéntanoslo');
  assert.equal(await box.getAttribute('placeholder'), 'Qué estabas haciendo y qué ha pasado…');
  assert.equal(await box.getAttribute('rows'), '3');
  assert.equal(await box.getAttribute('maxlength'), '2000');
  assert.equal(await telemetry.getByRole('button', { name: 'Enviar informe de error' }).isDisabled(), true);

  assert.equal(
    await textOf(page.getByTestId('watch-intro')),
    'Elige qué certificados se consultan en DEHú. Ninguno se vigila hasta que lo marques: el servicio de ' +
      'notificaciones suele facturarse por cliente. 0 de 1 vigilados.',
  );
  const dehu = section(page, 'Notificaciones DEHú');
  assert.equal(
    await textOf(dehu.locator('p', { hasText: /^\s*Con el certificado de la gestoría/ })),
    'Con el certificado de la gestoría se consulta DEHú de todos los clientes que lo hayan autorizado, aunque su ' +
      'certificado no esté en la app. Cada cliente lo autoriza una vez, al darse de alta como Gran Destinatario en ' +
      'DEHú, pegando la parte pública de este certificado. Mejor un sello de empresa o el de representante de la ' +
      'gestoría. DEHú admite dos, para renovar sin cortes. Si DEHú no lo acepta para un cliente, se prueba con el ' +
      'certificado del propio cliente.',
  );
  assert.deepEqual(
    await dehu
      .locator('p', { hasText: /^\s*Con el certificado de la gestoría/ })
      .locator('strong')
      .allTextContents(),
    ['sello de empresa', 'representante'],
  );
  assert.equal(
    await textOf(page.getByTestId('clients-intro')),
    'Titulares que se vigilan solo con su NIF, con el certificado de la gestoría. 0 vigilados.',
  );
  assert.equal(await dehu.getByRole('button', { name: 'Añadir' }).isDisabled(), true);

  const form = page.getByRole('form', { name: 'Avisos de caducidad' });
  for (const [label, min] of [
    ['Aviso (amarillo)', '1'],
    ['Alerta (naranja)', '1'],
    ['Crítico (rojo)', '0'],
  ]) {
    assert.equal(await form.getByLabel(label).getAttribute('min'), min, label);
  }
  assert.deepEqual(
    await Promise.all(
      ['Aviso (amarillo)', 'Alerta (naranja)', 'Crítico (rojo)'].map((l) => form.getByLabel(l).inputValue()),
    ),
    ['60', '30', '15'],
  );
  await form
    .getByText('Días restantes a partir de los cuales un certificado se marca en amarillo, naranja y rojo.')
    .waitFor();
  await form.getByLabel('Avisar al abrir la app de los certificados por debajo del primer umbral').waitFor();
  await form
    .getByLabel('Mostrar también los certificados que no son de firma (Developer ID, autofirmados, autoridades)')
    .waitFor();
  await form
    .getByText(
      'Cada día, al abrir la app con la bóveda abierta, se guarda una copia completa de la bóveda en formato .certvault ' +
        'en una carpeta de este equipo (se conservan las últimas 14). Se abre con la contraseña de la organización ' +
        'desde Sincronización → Importar.',
    )
    .waitFor();
  assert.equal(await page.getByTestId('backup-dir').textContent(), 'Sin configurar (copias desactivadas)');
  assert.equal(await form.getByRole('button', { name: 'Hacer copia ahora' }).isDisabled(), true);
  assert.equal(await form.getByRole('button', { name: 'Elegir carpeta…' }).isDisabled(), false);
  await form
    .getByText('Carpeta compartida de la organización (OneDrive, Google Drive, Dropbox…).', { exact: true })
    .waitFor();
  assert.equal(await form.getByText('fase 3').count(), 0, 'no remark about a later phase');
  assert.equal(await form.getByLabel('Carpeta', { exact: true }).getAttribute('placeholder'), 'Sin configurar');
  assert.equal(await page.getByTestId('onboarding-line').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a load whose settings fail shows the text and asks for nothing else', async () => {
  const pc = await officePc([]);
  const page = await browser.newPage();
  const calls = [];
  await page.route('**/__invoke', async (route) => {
    const body = route.request().postDataJSON();
    calls.push(body.cmd);
    if (body.cmd === 'settings_get') {
      return route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify(failReply('base de datos: disco lleno')),
      });
    }
    if (body.cmd === 'dehu_summary')
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(summary) });
    return route.continue();
  });
  await page.goto(new URL('/ajustes', pc.url).href);
  await errorCard(page).filter({ hasText: 'base de datos: disco lleno' }).waitFor();
  assert.equal(await page.getByRole('form', { name: 'Avisos de caducidad' }).count(), 0);
  for (const cmd of ['certificates_list', 'dehu_clients_list', 'telemetry_status']) {
    assert.equal(calls.includes(cmd), false, cmd);
  }
  await page.close();
});

test('the profile: the platform checks stop an incomplete form; a saved one is read back after a reload', async () => {
  const pc = await officePc(['persona']);
  const { page, calls } = await openSettings(pc);
  const profile = page.getByRole('form', { name: 'Tu gestoría' });
  const save = profile.getByRole('button', { name: 'Guardar' });

  await save.click();
  assert.equal(await profile.getByLabel('Gestoría o despacho').evaluate((i) => i.validity.valueMissing), true);
  await profile.getByLabel('Gestoría o despacho').fill('Gestoría Ríos & <b>Hijos</b>');
  await profile.getByLabel('Correo').fill('no es un correo');
  await save.click();
  assert.equal(await profile.getByLabel('Correo').evaluate((i) => i.validity.typeMismatch), true);
  assert.equal(callsOf(calls, 'telemetry_save_profile').length, 0, 'nothing sent while the form is invalid');

  await profile.getByLabel('Correo').fill('ana@rios.es');
  await profile.getByLabel('Persona de contacto').fill('  Ana Ríos  ');
  await profile.getByLabel('Teléfono').fill('600 000 000');
  await profile.getByLabel('Podéis llamarme').check();
  await save.click();
  await page.getByTestId('profile-message').filter({ hasText: 'Datos guardados.' }).waitFor();
  const sent = callsOf(calls, 'telemetry_save_profile');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].args, {
    profile: {
      org_name: 'Gestoría Ríos & <b>Hijos</b>',
      contact_name: '  Ana Ríos  ',
      contact_email: 'ana@rios.es',
      contact_phone: '600 000 000',
      consent_contact: true,
    },
  });
  // The pass that follows is started and not awaited; without a credential store it fails, unseen.
  const sync = await answered(calls, 'telemetry_sync');
  assert.deepEqual(sync.args, { force: false });
  assert.equal(sync.reply.ok, false);
  assert.equal(await errorCard(page).count(), 0);

  await reload(page, calls);
  assert.equal(await profile.getByLabel('Gestoría o despacho').inputValue(), 'Gestoría Ríos & <b>Hijos</b>');
  assert.equal(await profile.getByLabel('Persona de contacto').inputValue(), 'Ana Ríos');
  assert.equal(await profile.getByLabel('Correo').inputValue(), 'ana@rios.es');
  assert.equal(await profile.getByLabel('Teléfono').inputValue(), '600 000 000');
  assert.equal(await profile.getByLabel('Podéis llamarme').isChecked(), true);
  assert.equal(await page.getByTestId('profile-message').count(), 0);
  const status = await pc.ok('telemetry_status');
  assert.equal(status.org_asked, true);
  await page.close();
});

test('what is typed in the profile while the page loads is kept once the stored profile comes', async () => {
  const pc = await officePc(['persona']);
  await saveOrgProfile(pc.url, { org_name: 'Gestoría Ríos', contact_email: 'ana@rios.es' });
  const page = await browser.newPage();
  // The stored profile comes last in the load; here it waits until the user has typed.
  let release;
  const typed = new Promise((r) => (release = r));
  await page.route('**/__invoke', async (route) => {
    const { cmd } = route.request().postDataJSON();
    if (cmd === 'dehu_summary')
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(summary) });
    if (cmd === 'telemetry_status') await typed;
    return route.continue();
  });
  await page.goto(new URL('/ajustes', pc.url).href);
  const profile = page.getByRole('form', { name: 'Tu gestoría' });
  await profile.getByLabel('Persona de contacto').fill('Ana Ríos');
  await profile.getByLabel('Podéis llamarme').check();
  release();
  await until(async () => (await profile.getByLabel('Gestoría o despacho').inputValue()) === 'Gestoría Ríos', {
    what: 'the stored profile in the form',
  });
  assert.equal(await profile.getByLabel('Persona de contacto').inputValue(), 'Ana Ríos');
  assert.equal(await profile.getByLabel('Podéis llamarme').isChecked(), true);
  assert.equal(await profile.getByLabel('Correo').inputValue(), 'ana@rios.es');
  assert.equal(await profile.getByLabel('Teléfono').inputValue(), '');
  await page.close();
});

test('the telemetry switch reaches the telemetry service; while it is off nothing is sent', async () => {
  const own = await startTelemetryMock();
  cleanups.push(own.stop);
  const token = () => spawnSync('secret-tool', ['clear', 'target', TOKEN_TARGET, 'user', 'telemetry_token']);
  if (keyring) {
    token();
    cleanups.push(token);
  }
  // With the scratch keyring the pass can register; without it the pass stops before any request.
  const pc = await officePc(['persona'], { bus: keyring ? null : NO_BUS, telemetry: own });
  const { page, calls } = await openSettings(pc);
  const telemetry = section(page, 'Datos de uso e informes de error');
  const switchBox = telemetry.getByLabel('Compartir datos de uso con Marlowquendis Var');
  const reportBox = telemetry.getByLabel('¿Algo no funciona? Cuéntanoslo');
  const send = telemetry.getByRole('button', { name: 'Enviar informe de error' });

  await switchBox.uncheck();
  const off = await answered(calls, 'telemetry_set_enabled');
  assert.deepEqual(off.args, { enabled: false });
  assert.equal(off.reply.value.enabled, false);
  await reload(page, calls);
  // The status has come; the switch follows it on the page's next render.
  await until(async () => !(await switchBox.isChecked()), { what: 'the switch read back off after a reload' });

  // Saving the profile starts a pass, which does nothing while switched off.
  await page.getByLabel('Gestoría o despacho').fill('Gestoría Uno');
  await page.getByRole('form', { name: 'Tu gestoría' }).getByRole('button', { name: 'Guardar' }).click();
  assert.deepEqual((await answered(calls, 'telemetry_sync')).reply, okReply('desactivada'));

  // A report of blanks cannot be sent.
  await reportBox.fill('   \n  ');
  assert.equal(await send.isDisabled(), true);
  const note = '  El botón de exportar no hace nada.\nLo he probado dos veces.  ';
  await reportBox.fill(note);
  await send.click();
  await page
    .getByTestId('report-message')
    .filter({ hasText: 'Informe guardado (desactivada); se enviará con la próxima conexión.' })
    .waitFor();
  const report = callsOf(calls, 'telemetry_report').find((c) => c.args.kind === 'user_report');
  assert.deepEqual(report.args, { kind: 'user_report', message: note.trim(), context: '', userNote: note.trim() });
  assert.equal(await reportBox.inputValue(), '');
  await page.getByTestId('telemetry-note').filter({ hasText: '1 informe pendiente de enviar.' }).waitFor();
  assert.deepEqual(await mockRequests(own), [], 'nothing reached the service while switched off');

  await switchBox.check();
  const on = await answered(calls, 'telemetry_set_enabled', (a) => a.enabled === true);
  assert.equal(on.reply.value.enabled, true);
  const long = 'Se cierra al importar. '.repeat(100).trim(); // 2,199 characters: the box keeps 2,000
  await reportBox.fill(long);
  assert.equal((await reportBox.inputValue()).length, 2000);
  await send.click();
  const kept = long.slice(0, 2000).trim();
  if (keyring) {
    await page
      .getByTestId('report-message')
      .filter({ hasText: 'Informe enviado. Gracias: lo revisamos y, si has dejado contacto, te decimos algo.' })
      .waitFor();
    const requests = await mockRequests(own);
    const paths = requests.map((r) => `${r.method} ${r.path}`);
    for (const p of ['POST /v1/installs', 'PUT /v1/installs/me', 'POST /v1/ping']) assert.ok(paths.includes(p), p);
    const uploads = requests.filter((r) => r.method === 'POST' && r.body.includes('user_report'));
    assert.ok(uploads.length >= 1, paths.join(', '));
    const sentText = uploads.map((r) => r.body).join('\n');
    assert.ok(sentText.includes('El botón de exportar no hace nada.'), 'the report made while off went too');
    assert.ok(sentText.includes(JSON.stringify(kept).slice(1, -1)), 'the whole note went');
    await page.getByTestId('telemetry-note').filter({ hasText: 'Último envío: ' }).waitFor();
    assert.doesNotMatch(await page.getByTestId('telemetry-note').textContent(), /pendiente/);
  } else {
    const reply = await answered(calls, 'telemetry_report', (a) => a.userNote === kept);
    assert.equal(reply.reply.ok, false);
    await page
      .getByTestId('report-message')
      .filter({ hasText: `No se pudo enviar ahora (${reply.reply.error}). Queda guardado y se reintentará.` })
      .waitFor();
    assert.equal(await reportBox.inputValue(), long.slice(0, 2000), 'the text is kept');
    assert.deepEqual(await mockRequests(own), []);
  }
  const sentReport = callsOf(calls, 'telemetry_report').find((c) => c.args.userNote === kept);
  assert.equal(sentReport.args.message, kept.slice(0, 500));
  await reload(page, calls);
  await until(() => switchBox.isChecked(), { what: 'the switch read back on after a reload' });
  await page.close();
});

test('the settings form: the platform refuses thresholds below their minimums, the core their order; saved ones are read back', async () => {
  const pc = await officePc(['persona']);
  const { page, calls } = await openSettings(pc);
  const form = page.getByRole('form', { name: 'Avisos de caducidad' });
  const warn = form.getByLabel('Aviso (amarillo)');
  const alert = form.getByLabel('Alerta (naranja)');
  const critical = form.getByLabel('Crítico (rojo)');
  const save = form.getByRole('button', { name: 'Guardar' });

  for (const [field, value, flag] of [
    [critical, '-1', 'rangeUnderflow'],
    [warn, '0', 'rangeUnderflow'],
    [alert, '', 'valueMissing'],
  ]) {
    await warn.fill('60');
    await alert.fill('30');
    await critical.fill('15');
    await field.fill(value);
    await save.click();
    assert.equal(await field.evaluate((i, f) => i.validity[f], flag), true, `${value}: ${flag}`);
  }
  assert.equal(callsOf(calls, 'settings_save').length, 0, 'the platform check sent nothing');

  await warn.fill('30');
  await alert.fill('30');
  await critical.fill('15');
  await save.click();
  await errorCard(page).filter({ hasText: THRESHOLD_TEXT }).waitFor();
  assert.equal(await errorCard(page).textContent(), THRESHOLD_TEXT);
  assert.equal(callsOf(calls, 'settings_save')[0].args.settings.warn_days, 30, 'sent as a number');

  await warn.fill('90');
  await alert.fill('45');
  await critical.fill('0');
  await form.getByLabel('Avisar al abrir la app').uncheck();
  await form.getByLabel('Mostrar también los certificados que no son de firma').check();
  await form.getByLabel('Carpeta', { exact: true }).fill('/srv/oficina compartida');
  await save.click();
  await form.getByText('Guardado.', { exact: true }).waitFor();
  assert.equal(await errorCard(page).count(), 0, 'the error card is cleared');
  const stored = await pc.ok('settings_get');
  assert.deepEqual(
    [
      stored.warn_days,
      stored.alert_days,
      stored.critical_days,
      stored.notify_on_startup,
      stored.show_other_certs,
      stored.sync_folder,
    ],
    [90, 45, 0, false, true, '/srv/oficina compartida'],
  );

  await reload(page, calls);
  assert.deepEqual([await warn.inputValue(), await alert.inputValue(), await critical.inputValue()], ['90', '45', '0']);
  assert.equal(await form.getByLabel('Avisar al abrir la app').isChecked(), false);
  assert.equal(await form.getByLabel('Mostrar también los certificados que no son de firma').isChecked(), true);
  assert.equal(await form.getByLabel('Carpeta', { exact: true }).inputValue(), '/srv/oficina compartida');
  assert.equal(await form.getByText('Guardado.', { exact: true }).count(), 0);
  await page.close();
});

test('the dismissed welcome comes back only once the form is saved', async () => {
  const pc = await officePc([]);
  const settings = await pc.ok('settings_get');
  await pc.ok('settings_save', { settings: { ...settings, onboarding_done: true } });
  const { page, calls } = await openSettings(pc);
  const line = page.getByTestId('onboarding-line');
  assert.equal(
    await textOf(line),
    'La bienvenida del primer arranque está descartada. Volver a mostrarla (se aplica al guardar).',
  );
  await line.getByRole('button', { name: 'Volver a mostrarla' }).click();
  await line.waitFor({ state: 'detached' });
  assert.equal((await pc.ok('settings_get')).onboarding_done, true, 'not stored yet');
  await page.getByRole('form', { name: 'Avisos de caducidad' }).getByRole('button', { name: 'Guardar' }).click();
  await page.getByText('Guardado.', { exact: true }).waitFor();
  assert.equal((await pc.ok('settings_get')).onboarding_done, false);
  await reload(page, calls);
  assert.equal(await line.count(), 0);

  // With a shared folder set the line is not shown.
  await pc.ok('settings_save', { settings: { ...settings, onboarding_done: true, sync_folder: '/srv/x' } });
  await reload(page, calls);
  assert.equal(await line.count(), 0);
  await page.close();
});

test('watched certificates: one box, the shown ones, none; read back after a reload', async () => {
  // The seal carries no NIF of a person and the server certificate none at all: neither is listed.
  const pc = await officePc(['persona', 'representante', 'ana', 'sello', 'otro']);
  const { page, calls } = await openSettings(pc);
  const dehu = section(page, 'Notificaciones DEHú');
  const list = page.getByTestId('watch-list');
  const intro = page.getByTestId('watch-intro');
  const search = dehu.getByRole('searchbox', { name: 'Buscar certificado' });
  const item = (name) => list.locator('li', { hasText: name });
  const checkedNames = async () => {
    const out = [];
    for (const li of await list.locator('li').all()) {
      if (await li.getByRole('checkbox').isChecked()) out.push(await li.locator('strong').textContent());
    }
    return out;
  };
  const watchedOf = async (fp) =>
    (await pc.ok('certificates_list')).certificates.find((r) => r.fingerprint === fp).meta?.dehu_enabled ?? false;

  assert.equal(await search.getAttribute('placeholder'), 'Buscar por nombre, empresa, NIF o cliente…');
  assert.deepEqual(await list.locator('strong').allTextContents(), [
    'LUIS PEREZ',
    'PEREZ GOMEZ LUIS',
    'RUIZ LÓPEZ ANA',
  ]);
  assert.match(await textOf(intro), / 0 de 3 vigilados\.$/);
  assert.equal(await textOf(item('LUIS PEREZ')), 'LUIS PEREZ · EMPRESA EJEMPLO SL · B12345678');
  assert.equal(await textOf(item('RUIZ LÓPEZ ANA')), 'RUIZ LÓPEZ ANA · 87654321X');

  await item('PEREZ GOMEZ LUIS').getByRole('checkbox').check();
  const one = await answered(calls, 'meta_set_dehu');
  assert.deepEqual(one.args, { fingerprints: [fixtures.fp.persona], enabled: true });
  await intro.filter({ hasText: '1 de 3 vigilados.' }).waitFor();
  assert.equal(await intro.locator('strong').textContent(), '1');

  // The search ignores accents and case.
  await search.fill('lopez');
  assert.deepEqual(await list.locator('strong').allTextContents(), ['RUIZ LÓPEZ ANA']);
  await dehu.getByRole('button', { name: 'Vigilar los mostrados' }).click();
  await intro.filter({ hasText: '2 de 3 vigilados.' }).waitFor();
  assert.deepEqual(callsOf(calls, 'meta_set_dehu')[1].args, { fingerprints: [fixtures.fp.ana], enabled: true });
  await search.fill('EMPRESA');
  assert.deepEqual(await list.locator('strong').allTextContents(), ['LUIS PEREZ']);

  await search.fill('nadie así ');
  await dehu.getByText('Ningún certificado coincide con «nadie así».').waitFor();
  calls.length = 0;
  await dehu.getByRole('button', { name: 'Vigilar los mostrados' }).click();
  await dehu.getByRole('button', { name: 'Ninguno' }).click();
  assert.equal(callsOf(calls, 'meta_set_dehu').length, 0, 'an empty list sends nothing');

  await search.fill('');
  await dehu.getByRole('button', { name: 'Vigilar todos' }).waitFor();
  await reload(page, calls);
  assert.deepEqual(await checkedNames(), ['PEREZ GOMEZ LUIS', 'RUIZ LÓPEZ ANA']);
  assert.equal(await watchedOf(fixtures.fp.ana), true);

  await dehu.getByRole('button', { name: 'Ninguno' }).click();
  const none = await answered(calls, 'meta_set_dehu');
  assert.deepEqual(none.args.fingerprints.sort(), [fixtures.fp.persona, fixtures.fp.ana].sort());
  assert.equal(none.args.enabled, false);
  await intro.filter({ hasText: '0 de 3 vigilados.' }).waitFor();
  await dehu.getByRole('button', { name: 'Vigilar todos' }).click();
  await intro.filter({ hasText: '3 de 3 vigilados.' }).waitFor();
  assert.equal(callsOf(calls, 'meta_set_dehu')[1].args.fingerprints.length, 3);

  // One box off, read back.
  await item('RUIZ LÓPEZ ANA').getByRole('checkbox').uncheck();
  await intro.filter({ hasText: '2 de 3 vigilados.' }).waitFor();
  await reload(page, calls);
  assert.deepEqual(await checkedNames(), ['LUIS PEREZ', 'PEREZ GOMEZ LUIS']);
  assert.equal(await watchedOf(fixtures.fp.ana), false);

  // A failure shows its text and the box keeps the stored state.
  const failing = await openSettings(pc, { meta_set_dehu: failReply('base de datos: bloqueada') });
  const box = failing.page.getByTestId('watch-list').locator('li', { hasText: 'RUIZ LÓPEZ ANA' }).getByRole('checkbox');
  await box.click();
  await errorCard(failing.page).filter({ hasText: 'base de datos: bloqueada' }).waitFor();
  await until(async () => !(await box.isChecked()), { what: 'the box back off' });
  await failing.page.close();
  await page.close();
});

test('agency certificates: the pickers store at most two, warn about missing and expiring ones, and are read back', async () => {
  const pc = await officePc(['persona', 'representante', 'sello', 'corto']);
  const { page, calls } = await openSettings(pc);
  const first = page.getByLabel('Certificado', { exact: true });
  const second = page.getByLabel('Segundo certificado (renovación)');
  const warnings = page.getByTestId('gestoria-warning');
  const rows = (await pc.ok('certificates_list')).certificates;
  const days = (fp) => rows.find((r) => r.fingerprint === fp).days_left;
  const savedText =
    'Guardado. Cada cliente tiene que añadir este certificado en su alta de Gran Destinatario en DEHú: la guía de Notificaciones te lo copia.';

  assert.deepEqual(await first.locator('option').allTextContents(), [
    'Ninguno: cada cliente con su certificado',
    `EMPRESA EJEMPLO SL · EMPRESA EJEMPLO SL · sello · caduca en ${days(fixtures.fp.sello)} d`,
    `GESTORIA CORTA SL · GESTORIA CORTA SL · sello · caduca en ${days(fixtures.fp.corto)} d`,
    `LUIS PEREZ · EMPRESA EJEMPLO SL · representante · caduca en ${days(fixtures.fp.representante)} d`,
    `PEREZ GOMEZ LUIS · persona física · caduca en ${days(fixtures.fp.persona)} d`,
  ]);
  assert.equal(await second.locator('option').first().textContent(), 'Ninguno');
  assert.equal(await second.isDisabled(), true, 'no first certificate yet');

  // A threshold edited but not saved is dropped: the page takes the command's settings.
  await page.getByLabel('Aviso (amarillo)').fill('99');
  await first.selectOption(fixtures.fp.sello);
  const set = await answered(calls, 'dehu_gestoria_set');
  assert.deepEqual(set.args, { fingerprints: [fixtures.fp.sello] });
  await page.getByTestId('gestoria-message').filter({ hasText: savedText }).waitFor();
  assert.equal(await page.getByLabel('Aviso (amarillo)').inputValue(), '60');
  assert.equal(await warnings.count(), 0, 'two years left: no box');

  await until(async () => !(await second.isDisabled()), { what: 'the second picker' });
  await second.selectOption(fixtures.fp.corto);
  await answered(calls, 'dehu_gestoria_set', (a) => a.fingerprints.length === 2);
  await warnings.first().waitFor();
  assert.deepEqual(await warnings.allTextContents(), [
    `El certificado de la gestoría caduca en ${days(fixtures.fp.corto)} días. Renuévalo, márcalo como segundo certificado y añádelo en el alta de Gran Destinatario de cada cliente antes de que caduque.`,
  ]);

  await reload(page, calls);
  assert.equal(await first.inputValue(), fixtures.fp.sello);
  assert.equal(await second.inputValue(), fixtures.fp.corto);
  assert.deepEqual((await pc.ok('settings_get')).dehu_gestoria_certs, [fixtures.fp.sello, fixtures.fp.corto]);

  // The second one chosen in the first picker too: stored once.
  calls.length = 0;
  await first.selectOption(fixtures.fp.corto);
  assert.deepEqual((await answered(calls, 'dehu_gestoria_set')).args, { fingerprints: [fixtures.fp.corto] });
  await until(async () => (await second.inputValue()) === '', { what: 'the second picker emptied' });
  // Two again, then clearing the first moves the second up.
  calls.length = 0;
  await second.selectOption(fixtures.fp.persona);
  await answered(calls, 'dehu_gestoria_set');
  calls.length = 0;
  await first.selectOption('');
  assert.deepEqual((await answered(calls, 'dehu_gestoria_set')).args, { fingerprints: [fixtures.fp.persona] });
  await until(async () => (await first.inputValue()) === fixtures.fp.persona, { what: 'the second moved up' });
  assert.equal(await second.inputValue(), '');

  // Stored certificates that this PC does not have.
  const absent = ['AB'.repeat(32), 'CD'.repeat(32)];
  await pc.ok('dehu_gestoria_set', { fingerprints: absent });
  await reload(page, calls);
  assert.deepEqual(await warnings.allTextContents(), [
    'El certificado de la gestoría no está instalado en este equipo: instálalo desde la bóveda para consultar con él.',
    'El segundo certificado de la gestoría no está instalado en este equipo: instálalo desde la bóveda para consultar con él.',
  ]);
  assert.equal(await first.inputValue(), absent[0], 'the picker shows the stored fingerprint');

  // A refusal of the command goes to the error card.
  const failing = await openSettings(pc, {
    dehu_gestoria_set: failReply('DEHú admite como mucho 2 certificados por titular: marca uno o dos.'),
  });
  await failing.page.getByLabel('Certificado', { exact: true }).selectOption(fixtures.fp.sello);
  await errorCard(failing.page)
    .filter({ hasText: 'DEHú admite como mucho 2 certificados por titular: marca uno o dos.' })
    .waitFor();
  assert.equal(await failing.page.getByLabel('Certificado', { exact: true }).inputValue(), absent[0]);
  await failing.page.close();
  await page.close();
});

test('a client’s name and a certificate’s alias of 10,000 characters break inside their lines: the page never runs sideways', async () => {
  const pc = await officePc(['persona', 'ana']);
  const word = 'Nombre' + '0123456789'.repeat(999);
  await pc.ok('dehu_client_save', { nif: '12345678Z', nombre: word, entidad: false, enabled: true });
  const row = (await pc.ok('certificates_list')).certificates.find((r) => r.fingerprint === fixtures.fp.ana);
  await pc.ok('meta_save', { meta: metaRecord(fixtures.fp.ana, { ...row.meta, alias: `Alias${word}` }) });
  const { page, errors } = await openSettings(pc);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByTestId('client-list').locator('li').first().waitFor();
  await page.getByTestId('watch-list').locator('li', { hasText: 'Alias' }).waitFor();
  assert.deepEqual(await sidewaysOf(page), { sideways: 0, past: [] });
  assert.deepEqual(errors, []);
  await page.close();
});

test('clients: one added on this PC is shown on a second PC sharing the vault; switched off and removed there too', async () => {
  const share = path.join(fixtures.folder, '..', 'compartida');
  mkdirSync(share, { recursive: true });
  const pcA = await officePc(['persona']);
  const pcB = await officePc(['ana']);
  await pcA.ok('vault_create', { folder: share, password: OFFICE_PASSWORD, remember: false });
  await pcB.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
  await pcB.ok('vault_upload', { fingerprint: fixtures.fp.ana });

  const dialogs = [];
  let answer = 'Cancelar';
  const a = await openSettings(pcA, {
    'plugin:dialog|message': (args) => {
      dialogs.push(args);
      return okReply(answer);
    },
  });
  const dehuA = section(a.page, 'Notificaciones DEHú');
  // A certificate only in the vault is listed and says so.
  assert.equal(
    await textOf(a.page.getByTestId('watch-list').locator('li', { hasText: 'RUIZ LÓPEZ ANA' })),
    'RUIZ LÓPEZ ANA · 87654321X · solo en la bóveda',
  );

  const nif = dehuA.getByRole('textbox', { name: 'NIF del cliente' });
  const name = dehuA.getByRole('textbox', { name: 'Nombre del cliente' });
  const add = dehuA.getByRole('button', { name: 'Añadir' });
  assert.equal(await nif.getAttribute('placeholder'), 'NIF o CIF');
  assert.equal(await nif.getAttribute('maxlength'), '12');
  assert.equal(await name.getAttribute('placeholder'), 'Nombre o razón social');
  await nif.fill('1234');
  assert.equal(await add.isDisabled(), true);
  await name.fill('   ');
  assert.equal(await add.isDisabled(), true, 'a blank name');
  await name.fill('Zeta <i>Asesores</i> SL');
  await add.click();
  await a.page
    .getByTestId('client-error')
    .filter({ hasText: 'El NIF no parece válido: deben ser 9 caracteres, como 12345678Z o B12345678.' })
    .waitFor();
  assert.equal(await errorCard(a.page).count(), 0, 'client failures stay under the form');
  assert.equal(await name.inputValue(), 'Zeta <i>Asesores</i> SL', 'the form is kept');

  await nif.fill(' b-87654321 ');
  await dehuA.getByLabel('Empresa o entidad').check();
  await add.click();
  const line = a.page.getByTestId('client-list').locator('li');
  await line.first().waitFor();
  await a.page.getByTestId('client-error').waitFor({ state: 'detached' });
  const saved = callsOf(a.calls, 'dehu_client_save').at(-1);
  assert.deepEqual(saved.args, {
    nif: ' b-87654321 ',
    nombre: 'Zeta <i>Asesores</i> SL',
    entidad: true,
    enabled: true,
  });
  assert.equal(await textOf(line), 'Zeta <i>Asesores</i> SL · B87654321 · entidad Quitar');
  assert.equal(await line.locator('strong').textContent(), 'Zeta <i>Asesores</i> SL');
  assert.equal(await nif.inputValue(), '', 'the form is emptied');
  assert.equal(await name.inputValue(), '');
  assert.equal(await dehuA.getByLabel('Empresa o entidad').isChecked(), false);
  assert.match(await textOf(a.page.getByTestId('clients-intro')), / 1 vigilado\.$/);

  // The second PC reads the shared file when its page loads.
  const b = await openSettings(pcB);
  const lineB = b.page.getByTestId('client-list').locator('li');
  assert.equal(await textOf(lineB), 'Zeta <i>Asesores</i> SL · B87654321 · entidad Quitar');
  assert.equal(await lineB.getByRole('checkbox').isChecked(), true);

  // Switched off on this PC: read back here after a reload, and on the second PC.
  await nextSecond();
  await line.getByRole('checkbox').uncheck();
  const off = await answered(a.calls, 'dehu_client_save', (x) => x.enabled === false);
  assert.deepEqual(off.args, { nif: 'B87654321', nombre: 'Zeta <i>Asesores</i> SL', entidad: true, enabled: false });
  await reload(a.page, a.calls);
  assert.equal(await line.getByRole('checkbox').isChecked(), false);
  assert.match(await textOf(a.page.getByTestId('clients-intro')), / 0 vigilados\.$/);
  await reload(b.page, b.calls);
  assert.equal(await lineB.getByRole('checkbox').isChecked(), false);

  // "Quitar": cancelled, nothing happens; confirmed, the client goes.
  await nextSecond();
  await line.getByRole('button', { name: 'Quitar' }).click();
  await until(() => dialogs.length === 1, { what: 'the confirmation' });
  assert.deepEqual(dialogs[0], {
    message: '¿Dejar de vigilar a Zeta <i>Asesores</i> SL (B87654321)? No se borra nada en DEHú.',
    title: 'Quitar titular',
    kind: 'warning',
    buttons: { OkCancelCustom: ['Quitar', 'Cancelar'] },
  });
  assert.equal(callsOf(a.calls, 'dehu_client_delete').length, 0);
  answer = 'Quitar';
  await line.getByRole('button', { name: 'Quitar' }).click();
  const removed = await answered(a.calls, 'dehu_client_delete');
  assert.deepEqual(removed.args, { nif: 'B87654321' });
  await a.page.getByTestId('client-list').waitFor({ state: 'detached' });
  await reload(a.page, a.calls);
  assert.equal(await a.page.getByTestId('client-list').count(), 0);
  await reload(b.page, b.calls);
  assert.equal(await b.page.getByTestId('client-list').count(), 0);
  assert.deepEqual(await pcB.ok('dehu_clients_list'), []);
  await a.page.close();
  await b.page.close();
});

test('backups: choosing the folder stores it with the unsaved edits and makes the first copy; "Hacer copia ahora" makes another', async () => {
  const share = path.join(fixtures.folder, '..', 'boveda-copias');
  const copies = path.join(fixtures.folder, '..', 'copias de seguridad');
  mkdirSync(share, { recursive: true });
  const pc = await officePc(['persona']);
  await pc.ok('vault_create', { folder: share, password: OFFICE_PASSWORD, remember: false });
  await pc.ok('vault_upload', { fingerprint: fixtures.fp.persona });

  const pickerArgs = [];
  let chosen = null;
  const { page, calls } = await openSettings(pc, {
    'plugin:dialog|open': (args) => {
      pickerArgs.push(args);
      return okReply(chosen);
    },
  });
  const form = page.getByRole('form', { name: 'Avisos de caducidad' });
  const choose = form.getByRole('button', { name: 'Elegir carpeta…' });
  const now = form.getByRole('button', { name: 'Hacer copia ahora' });
  const message = page.getByTestId('backup-message');

  // A cancelled picker changes nothing.
  await choose.click();
  await until(() => pickerArgs.length === 1, { what: 'the picker' });
  assert.deepEqual(pickerArgs[0], {
    options: { directory: true, multiple: false, title: 'Carpeta para las copias de seguridad' },
  });
  assert.equal(callsOf(calls, 'settings_save').length, 0);

  await form.getByLabel('Alerta (naranja)').fill('40'); // not saved yet
  chosen = copies;
  await choose.click();
  const first = await answered(calls, 'backup_now');
  const saved = callsOf(calls, 'settings_save')[0];
  assert.equal(saved.args.settings.backup_dir, copies);
  assert.equal(saved.args.settings.alert_days, 40);
  const copy = first.reply.value;
  await message.filter({ hasText: `Copia guardada en ${copy}` }).waitFor();
  assert.equal(path.dirname(copy), copies);
  assert.match(path.basename(copy), /\.certvault$/);
  assert.deepEqual(readdirSync(copies), [path.basename(copy)]);
  // An independent reader opens the copy with the office password.
  const read = JSON.parse(
    run('/usr/bin/python3', [path.join(TESTS_DIR, 'tools', 'certvault_tool.py'), 'read', copy], {
      input: OFFICE_PASSWORD,
    }),
  );
  assert.deepEqual(
    read.records.map((r) => r.fingerprint),
    [fixtures.fp.persona],
  );
  assert.equal(await page.getByTestId('backup-dir').inputValue(), copies);
  await page
    .getByTestId('last-backup')
    .filter({ hasText: /^Última copia: / })
    .waitFor();
  const stored = await pc.ok('settings_get');
  assert.equal(stored.backup_dir, copies);
  assert.equal(stored.alert_days, 40);
  assert.ok(stored.last_backup_at > 0);

  calls.length = 0;
  await now.click();
  const again = await answered(calls, 'backup_now');
  await message.filter({ hasText: `Copia guardada en ${again.reply.value}` }).waitFor();
  assert.ok(existsSync(again.reply.value));
  assert.ok(callsOf(calls, 'settings_get').length >= 1, 'the settings are read again after a copy');

  await reload(page, calls);
  assert.equal(await page.getByTestId('backup-dir').inputValue(), copies);
  assert.equal(await page.getByLabel('Alerta (naranja)').inputValue(), '40');
  assert.equal(await now.isDisabled(), false);

  // With the vault locked: "Hacer copia ahora" fails into the error card, a
  // copy after choosing the folder into the backup line.
  await pc.ok('vault_lock');
  await now.click();
  await errorCard(page).filter({ hasText: 'la bóveda no está abierta' }).waitFor();
  await choose.click();
  await message.filter({ hasText: /^la bóveda no está abierta$/ }).waitFor();

  // While a copy runs the button says so.
  let release;
  const slow = await openSettings(pc, {
    backup_now: () => new Promise((r) => (release = () => r(okReply('/x/y.certvault')))),
  });
  const slowNow = slow.page.getByRole('button', { name: 'Hacer copia ahora' });
  await slowNow.click();
  const running = slow.page.getByRole('button', { name: 'Copiando…' });
  await running.waitFor();
  assert.equal(await running.isDisabled(), true);
  await until(() => release, { what: 'the copy call' });
  release();
  await slow.page.getByTestId('backup-message').filter({ hasText: 'Copia guardada en /x/y.certvault' }).waitFor();
  await slow.page.close();
  await page.close();
});
