// The certificates page in headless Chromium through the harness: real
// certificates in the folder stores of scratch HOMEs (made by the openssl
// tool, and by python3-cryptography where dates lie in the past or thousands
// are needed), a vault opened through the real commands, and the DEHú mock
// program for every notification check. The shell's own modules (native
// dialogs, clipboard, opener, notifications) have no window behind the
// harness: the test answers those plugin calls in the page's channel and
// records them. Commands the core does not serve yet are answered the same
// way where a test needs them (named where they are).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  scratchHome,
  launchBrowser,
  APP_ID,
  TESTS_DIR,
  until,
  within,
  run,
  fingerprint,
  callsOf,
  okReply,
  failReply,
  ok,
  saveOrgProfile,
  isoDaysAgo,
  manyHolders,
  makeFixtureCerts,
  sidewaysOf,
} from '../support.mjs';
import { startDehuMock, startHarnessForMock, installHolder } from '../dehu_support.mjs';
import { OFFICE_PASSWORD, metaRecord } from '../office_support.mjs';

const STORE = `${APP_ID}.certstore`;
const P12_PASSWORD = 'contraseña 1';
const REGISTRATION_PAGE = 'https://dehu.redsara.es/es/major-recipient';
// The pages run in Madrid's time zone; the expected dates are made in it too.
const TZ = 'Europe/Madrid';
const ddmmyyyy = (date) =>
  new Intl.DateTimeFormat('es-ES', { timeZone: TZ, day: '2-digit', month: '2-digit', year: 'numeric' }).format(date);

let fixtures; // scratch home holding the openssl fixtures
let certs; // their folder
let mock;
let browser;
const offices = [];

const fixture = (name) => path.join(certs, name);

/** Puts a fixture certificate with the fixtures' EC key into a folder store. */
function install(store, name) {
  mkdirSync(store, { recursive: true, mode: 0o700 });
  const der = readFileSync(fixture(`${name}.der`));
  const f = fingerprint(der);
  writeFileSync(path.join(store, `${f}.der`), der);
  writeFileSync(path.join(store, `${f}.key`), readFileSync(fixture('leaf-ec.p8')), { mode: 0o600 });
  return f;
}

/** Certificates made in one go by python3-cryptography under the FNMT test authority, with an RSA key (DEHú signs with RSA). */
function batch(store, specs) {
  const out = run('/usr/bin/python3', [path.join(TESTS_DIR, 'tools', 'cert_batch.py')], {
    input: JSON.stringify({
      store,
      ca_cert: fixture('ca-fnmt.pem'),
      ca_key: fixture('ca.key'),
      key: fixture('rsa.key'),
      certs: specs,
    }),
  });
  return JSON.parse(out);
}
const person = (cn, nif, gn, sn, endDays) => ({
  subject: [
    ['C', 'ES'],
    ['serialNumber', `IDCES-${nif}`],
    ['GN', gn],
    ['SN', sn],
    ['CN', `${cn} - ${nif}`],
  ],
  end_days: endDays,
});

/**
 * A scratch office: its HOME with the named fixtures in the user and machine
 * stores, the batch certificates, the mock's holders, and a harness pointed
 * at the DEHú mock; with `vault`, a vault created through the real command.
 */
async function office({ user = [], machine = [], made = [], holders = [], vault = false, settings = null } = {}) {
  const scratch = scratchHome();
  const userStore = path.join(scratch.env.XDG_DATA_HOME, STORE);
  const machineStore = path.join(scratch.env.XDG_DATA_DIRS, STORE);
  mkdirSync(userStore, { recursive: true, mode: 0o700 });
  const fp = {};
  for (const n of user) fp[n] = install(userStore, n);
  for (const n of machine) fp[n] = install(machineStore, n);
  if (made.length) {
    const made_fps = batch(
      userStore,
      made.map((m) => m.spec),
    );
    made.forEach((m, i) => (fp[m.name] = made_fps[i]));
  }
  for (const h of holders) {
    installHolder(scratch.env, mock.holder[h]);
    fp[h] = mock.holder[h].fingerprint;
  }
  const harness = await startHarnessForMock(scratch.env, mock, ['--dehu-timeout-ms', '3000']);
  const o = { scratch, harness, fp, userStore, machineStore, share: path.join(scratch.home, 'compartida') };
  offices.push(o);
  if (vault) {
    mkdirSync(o.share);
    await ok(o.harness.url, 'harness_vault_open', {
      folder: o.share,
      password: OFFICE_PASSWORD,
      create: true,
    });
  }
  if (settings) {
    const { org_asked, ...form } = settings;
    if (org_asked) await saveOrgProfile(o.harness.url);
    const current = await ok(o.harness.url, 'settings_get');
    await ok(o.harness.url, 'settings_save', { settings: { ...current, ...form } });
  }
  return o;
}

const listRows = async (o) => (await ok(o.harness.url, 'certificates_list')).certificates;

before(async () => {
  fixtures = scratchHome();
  certs = path.join(fixtures.home, 'certs');
  makeFixtureCerts(certs);
  mock = await startDehuMock();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const o of offices) {
    o.harness.stop();
    o.scratch.cleanup();
  }
  mock?.stop();
  fixtures?.cleanup();
});

/** The shell's modules as a window would answer them; a test may replace any. */
const shellReplies = {
  'plugin:notification|is_permission_granted': okReply(true),
  'plugin:notification|request_permission': okReply('granted'),
  'plugin:notification|notify': okReply(null),
  'plugin:clipboard-manager|write_text': okReply(null),
  'plugin:opener|open_url': okReply(null),
  'plugin:dialog|save': okReply(null),
  'plugin:dialog|open': okReply(null),
  'plugin:updater|check': okReply(null),
};

/**
 * Opens `route` of the office's harness in a new page. Every command call is
 * recorded in `calls`; `replies` maps a call name to an envelope or to a
 * function of (args, route) giving one (or a promise of one; undefined sends
 * the call on to the core).
 */
async function openPage(o, route = '/', replies = {}, { page: reuse } = {}) {
  const page =
    reuse ?? (await browser.newPage({ viewport: { width: 1920, height: 1000 }, timezoneId: TZ, locale: 'es-ES' }));
  const calls = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const table = { ...shellReplies, ...replies };
  await page.route('**/__invoke', async (r) => {
    const body = r.request().postDataJSON();
    calls.push(body);
    const reply = table[body.cmd];
    const envelope = typeof reply === 'function' ? await reply(body.args, r) : reply;
    if (envelope === undefined) return r.continue();
    return r.fulfill({ contentType: 'application/json', body: JSON.stringify(envelope) });
  });
  await page.goto(new URL(route, o.harness.url).href);
  return { page, calls, errors };
}

const notices = (calls) => callsOf(calls, 'plugin:notification|notify').map((c) => c.args.options);

/** A reply the test releases later: `reply` is the stub, `arrived` resolves with the call. */
function held() {
  const waiting = [];
  const arrivals = [];
  return {
    reply: (args, route) =>
      new Promise((release) => {
        waiting.push(release);
        arrivals.shift()?.(args);
        void route;
      }),
    next: () => within(new Promise((r) => arrivals.push(r)), { what: 'a held call' }),
    pending: () => waiting.length,
    release: (envelope) => waiting.shift()(envelope),
  };
}

const table = (page) => page.locator('table.cert-table');
const rowsLoc = (page) => page.locator('tr.cert-row');
const rowOf = (page, f) => page.locator(`tr.cert-row[data-fingerprint="${f}"]`);
const shownFingerprints = (page) => rowsLoc(page).evaluateAll((trs) => trs.map((tr) => tr.dataset.fingerprint));
const headCounts = (page) => page.getByTestId('head-counts').textContent();
const panel = (page) => page.locator('aside.cert-panel');
const selectionBar = (page) => page.locator('.selection-bar');
const dialog = (page, name) => page.getByRole('dialog', { name });
const cellTexts = (row) => row.locator('td').allInnerTexts();

test('first start without certificates: the empty text, no notice, and the welcome card in both faces', async () => {
  const o = await office();
  const { page, calls } = await openPage(o, '/', {
    // The organisation profile command is another family's: stood in here by
    // what it does to the settings (the organisation counts as asked).
    telemetry_save_profile: async () => {
      await saveOrgProfile(o.harness.url);
      return okReply({ enabled: true });
    },
    telemetry_sync: okReply('al día'),
  });
  await page.getByText('No se ha encontrado ningún certificado con clave privada en este equipo.').waitFor();
  assert.equal(await page.locator('main h1').first().textContent(), 'Certificados');
  assert.equal(await headCounts(page), '0 de 0');

  const card = page.getByRole('region', { name: 'Tu gestoría' });
  await card.getByRole('heading', { name: 'Bienvenido a Velmoranquist' }).waitFor();
  assert.match(
    await card.innerText(),
    /Antes de nada, ¿cómo se llama tu gestoría o despacho\? Lo usamos para saber quién usa la app y poder ayudarte si algo falla\./,
  );
  assert.equal(await card.locator('strong').first().textContent(), '¿cómo se llama tu gestoría o despacho?');
  const name = card.getByLabel('Gestoría o despacho');
  assert.equal(await name.getAttribute('placeholder'), 'Asesoría Ejemplo SL');
  await name.fill('   ');
  await card.getByRole('button', { name: 'Continuar', exact: true }).click();
  await card.getByText('Escribe el nombre de la gestoría o despacho.').waitFor();
  assert.equal(callsOf(calls, 'telemetry_save_profile').length, 0, 'nothing sent');
  await name.fill('');
  await name.fill('x'.repeat(121));
  assert.equal((await name.inputValue()).length, 120, 'the field takes at most 120 characters');

  await name.fill('Asesoría Núñez & <Hijos> SL');
  await card.getByLabel('Persona de contacto').fill('Marta');
  await card.getByLabel('Teléfono').fill('600000000');
  await card.getByLabel('Correo').fill('marta@example.es');
  const consent = card.getByLabel('Podéis llamarme o escribirme para contarme ofertas y novedades de Velmoranquist.');
  await consent.check();
  // Enter on the box to tick sends the card, as in a form; the focus goes to
  // the first button of the face drawn in its place, with its ring.
  await consent.press('Enter');

  const second = page.getByRole('region', { name: 'Bienvenida' });
  await second.waitFor();
  const focusedControl = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return `${el?.textContent.trim()}${getComputedStyle(el).outlineStyle === 'none' ? ' (no ring)' : ''}`;
    });
  await until(async () => (await focusedControl()) === 'Configurar la carpeta compartida', {
    what: 'the focus on «Configurar la carpeta compartida» with its ring',
  });
  assert.deepEqual(callsOf(calls, 'telemetry_save_profile')[0].args, {
    profile: {
      org_name: 'Asesoría Núñez & <Hijos> SL',
      contact_name: 'Marta',
      contact_email: 'marta@example.es',
      contact_phone: '600000000',
      consent_contact: true,
    },
  });
  await until(() => callsOf(calls, 'telemetry_sync').find((c) => c.args.force === true), {
    what: 'the forced telemetry pass',
  });
  assert.match(
    await second.innerText(),
    /Una carpeta compartida \(OneDrive, Google Drive, Dropbox o unidad de red\) que vean todos los equipos\./,
  );
  assert.match(await second.innerText(), /Puedes hacerlo más tarde desde Sincronización\./);

  await second.getByRole('button', { name: 'Configurar la carpeta compartida', exact: true }).click();
  await page.locator('main h1').filter({ hasText: 'Sincronización' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/sincronizacion');
  await page.goBack();
  await second.waitFor();

  await second.getByRole('button', { name: 'Trabajar solo en este equipo, ahora no', exact: true }).press('Enter');
  await until(async () => (await second.count()) === 0, { what: 'the card to go' });
  // The focus the card held goes to the page's first action.
  await until(async () => (await focusedControl()) === 'Añadir certificado…', {
    what: 'the focus on «Añadir certificado…» with its ring',
  });
  const saved = callsOf(calls, 'settings_save').at(-1).args.settings;
  assert.equal(saved.onboarding_done, true);
  assert.equal((await ok(o.harness.url, 'settings_get')).onboarding_done, true);
  assert.deepEqual(notices(calls), [], 'no notice without certificates');
  await page.close();
});

// ---- Office A: the list without a vault ---------------------------------------

let A; // the office
let aRows; // its certificates_list rows by fixture name
let aList; // its base rows in the order of certificates_list
const holderOf = (name) => aRows[name].info.holder;

async function officeA() {
  if (A) return A;
  A = await office({
    user: ['persona', 'representante', 'sello', 'dnie-auth', 'dnie-firma', 'otro', 'subca-dnie'],
    machine: ['sello-sin-cn'],
    made: [
      { name: 'persona2', spec: person('PEREZ GOMEZ LUIS', '12345678Z', 'LUIS', 'PEREZ GOMEZ', 300) },
      { name: 'munoz', spec: person('MUÑOZ ÁLVAREZ JOSÉ', '33333333P', 'JOSÉ', 'MUÑOZ ÁLVAREZ', 10) },
      {
        name: 'nunez',
        spec: { ...person('NÚÑEZ ROMERO ELENA', '44444444A', 'ELENA', 'NÚÑEZ ROMERO', -3), start_days: -400 },
      },
      { name: 'garcia', spec: person('GARCIA LOPEZ MARIA', '11111111H', 'MARIA', 'GARCIA LOPEZ', 45) },
    ],
  });
  // A file in the store that is no certificate at all.
  const garbage = Buffer.from('esto no es un certificado');
  A.fp.garbage = fingerprint(garbage);
  writeFileSync(path.join(A.userStore, `${A.fp.garbage}.der`), garbage);
  writeFileSync(path.join(A.userStore, `${A.fp.garbage}.key`), readFileSync(fixture('leaf-ec.p8')), { mode: 0o600 });
  const list = await listRows(A);
  aRows = Object.fromEntries(Object.entries(A.fp).map(([n, f]) => [n, list.find((r) => r.fingerprint === f)]));
  const base = new Set(BASE_A.map((n) => A.fp[n]));
  aList = list.filter((r) => base.has(r.fingerprint));
  return A;
}
const BASE_A = [
  'persona',
  'representante',
  'sello',
  'dnie-auth',
  'dnie-firma',
  'persona2',
  'munoz',
  'nunez',
  'garcia',
  'sello-sin-cn',
];

test('the list: head, hidden certificates, cells, duplicate badges, expiry pills and the expiry notice once per session', async () => {
  const o = await officeA();
  const { page, calls } = await openPage(o);
  await table(page).waitFor();
  assert.equal(await headCounts(page), '10 de 10');
  assert.deepEqual(new Set(await shownFingerprints(page)), new Set(BASE_A.map((n) => o.fp[n])));
  // In list order: by expiry, the expired one first.
  assert.equal((await shownFingerprints(page))[0], o.fp.nunez);

  // The notice of the three expiring certificates, in list order.
  await until(() => notices(calls).length === 1, { what: 'the expiry notice' });
  assert.deepEqual(notices(calls), [
    {
      title: '3 certificados caducan pronto o han caducado',
      body: [holderOf('nunez'), holderOf('munoz'), holderOf('garcia')].join(', '),
    },
  ]);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('velmoranquist:notified')), '1');

  // Cells of a person with a second valid certificate.
  const persona = rowOf(page, o.fp.persona);
  const badge = persona.locator('.dup-badge');
  assert.equal(await badge.textContent(), '×2 vigentes');
  assert.equal(
    await badge.getAttribute('title'),
    `Este titular tiene otros certificados vigentes:\nPEREZ GOMEZ LUIS · caduca ${ddmmyyyy(new Date(aRows.persona2.info.not_after))}`,
  );
  const cells = await cellTexts(persona);
  assert.deepEqual(cells.slice(2, 5), ['12345678Z', 'Persona física', 'FNMT']);
  assert.match(
    cells[5],
    new RegExp(`^${ddmmyyyy(new Date(aRows.persona.info.not_after))}\\s+${aRows.persona.days_left} d$`),
  );
  // No row has a client or a person in charge yet: the table draws neither column.
  assert.deepEqual(cells.slice(6), ['sin vigilar', 'Windows (usuario)', 'Activo']);
  assert.equal(
    await persona.locator('.dehu-unwatched').getAttribute('title'),
    'No se vigila en DEHú (se activa en el panel, en lote o en Ajustes)',
  );

  // A DNIe's two certificates are not duplicates of each other.
  assert.equal(await rowOf(page, o.fp['dnie-auth']).locator('.dup-badge').count(), 0);
  // A representative: holder, then organization · organization_id.
  assert.deepEqual((await rowOf(page, o.fp.representante).locator('td').nth(1).innerText()).split('\n'), [
    'LUIS PEREZ',
    'EMPRESA EJEMPLO SL · B12345678',
  ]);
  // A company seal: NIF column falls back to its organization_id.
  assert.equal(await rowOf(page, o.fp.sello).locator('td').nth(2).innerText(), 'B12345678');

  // Expiry pills by level.
  const pill = (n) => rowOf(page, o.fp[n]).locator('.expiry-cell .pill');
  // An expired one says so on one line; how long ago is its tooltip.
  assert.equal(await pill('nunez').textContent(), `caducado hace ${-aRows.nunez.days_left} d`);
  assert.match(await pill('nunez').getAttribute('class'), /level-expired/);
  assert.equal(await pill('munoz').textContent(), `${aRows.munoz.days_left} d`);
  assert.match(await pill('munoz').getAttribute('class'), /level-critical/);
  assert.match(await pill('garcia').getAttribute('class'), /level-warn/);
  assert.match(await pill('persona').getAttribute('class'), /level-ok/);

  // The machine store's row.
  assert.deepEqual((await cellTexts(rowOf(page, o.fp['sello-sin-cn']))).slice(-2), ['Windows (equipo)', 'Activo']);

  // Reloading in the same window session shows no second notice.
  await page.reload();
  await table(page).waitFor();
  await until(() => callsOf(calls, 'certificates_list').length >= 2, { what: 'the second reload' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(notices(calls).length, 1);

  // The other certificates: hidden, counted, shown on demand through the settings.
  const othersLabel = page.locator('label.check', { hasText: 'Mostrar otros certificados' });
  const others = othersLabel.locator('input');
  assert.equal(await othersLabel.innerText(), 'Mostrar otros certificados (3)');
  assert.equal(
    await othersLabel.getAttribute('title'),
    'Developer ID, autofirmados y otros certificados que no sirven para firmar ante la administración',
  );
  await others.check();
  await until(async () => (await rowsLoc(page).count()) === 13, { what: 'all rows' });
  assert.equal(callsOf(calls, 'settings_save').at(-1).args.settings.show_other_certs, true);
  assert.equal((await ok(o.harness.url, 'settings_get')).show_other_certs, true);
  assert.equal(await othersLabel.innerText(), 'Mostrar otros certificados');
  const garbage = rowOf(page, o.fp.garbage);
  assert.equal(await garbage.locator('td.unparsed strong').textContent(), aRows.garbage.display_name);
  assert.match(await garbage.locator('td.unparsed').innerText(), /no se ha podido leer el certificado/);
  assert.equal(await headCounts(page), '13 de 13');
  await others.uncheck();
  await until(async () => (await rowsLoc(page).count()) === 10, { what: 'the signing rows again' });
  await page.close();
});

test('search, filters and sorting', async () => {
  const o = await officeA();
  const { page } = await openPage(o);
  await table(page).waitFor();
  const search = page.getByPlaceholder('Buscar por titular, alias, NIF, empresa, cliente, responsable o etiqueta');

  const cases = [
    ['munoz alvarez jose', ['munoz']],
    ['  NÚÑEZ ', ['nunez']],
    ['nunez', ['nunez']],
    ['b12345678', ['representante', 'sello']],
    ['   ', BASE_A],
  ];
  for (const [query, names] of cases) {
    await search.fill(query);
    await until(async () => (await rowsLoc(page).count()) === names.length, { what: `rows for ${query}` });
    assert.deepEqual(new Set(await shownFingerprints(page)), new Set(names.map((n) => o.fp[n])), query);
  }
  await search.fill('zzzz');
  await page.getByText('Ningún certificado coincide con los filtros.').waitFor();
  assert.equal(await headCounts(page), '0 de 10');
  assert.equal(await page.getByRole('button', { name: 'Exportar CSV', exact: true }).isDisabled(), true);
  await page.getByRole('button', { name: 'Limpiar', exact: true }).click();
  await table(page).waitFor();
  assert.equal(await search.inputValue(), '');
  assert.equal(await page.getByRole('button', { name: 'Limpiar', exact: true }).count(), 0);

  const select = (label) => page.getByLabel(label, { exact: true });
  assert.deepEqual(await select('Estado: todos').locator('option').allTextContents(), [
    'Estado: todos',
    'Activo',
    'Inactivo',
    'No instalado aquí',
    'Próximo a caducar',
    'Caducado',
    'Varios vigentes del mismo titular',
    'Con notificaciones DEHú pendientes',
  ]);
  assert.deepEqual(await select('Fabricante: todos').locator('option').allTextContents(), [
    'Fabricante: todos',
    'FNMT',
    'Camerfirma',
    'DNIe',
    'ACCV',
    'Izenpe',
    'Otro',
  ]);
  assert.deepEqual(await select('Tipo: todos').locator('option').allTextContents(), [
    'Tipo: todos',
    'Persona física',
    'Representante',
    'Sello de empresa',
    'DNIe (autenticación)',
    'DNIe (firma)',
    'Autoridad de certificación',
    'Otro',
  ]);
  assert.equal(await select('Responsable: todos').isDisabled(), true, 'no owners yet');

  const filters = [
    ['Estado: todos', 'caducado', ['nunez']],
    ['Estado: todos', 'proximo', ['munoz', 'garcia']],
    ['Estado: todos', 'varios', ['persona', 'persona2']],
    ['Estado: todos', '', BASE_A],
    ['Fabricante: todos', 'dnie', ['dnie-auth', 'dnie-firma']],
    ['Fabricante: todos', '', BASE_A],
    ['Tipo: todos', 'sello-empresa', ['sello', 'sello-sin-cn']],
  ];
  for (const [label, value, names] of filters) {
    await select(label).selectOption(value);
    await until(async () => (await rowsLoc(page).count()) === names.length, { what: `rows for ${value}` });
    assert.deepEqual(new Set(await shownFingerprints(page)), new Set(names.map((n) => o.fp[n])), `${label} ${value}`);
  }
  await page.getByRole('button', { name: 'Limpiar', exact: true }).click();
  await until(async () => (await rowsLoc(page).count()) === 10, { what: 'all rows' });

  // Sorting: expiry ascending at first; a header click sorts, a second reverses.
  const header = (name) => page.locator('th', { has: page.getByRole('button', { name: new RegExp(`^${name}`) }) });
  assert.equal(await header('Caduca').getAttribute('aria-sort'), 'ascending');
  assert.equal(await header('Caduca').innerText(), 'Caduca ▲');
  const expiries = aList.slice().sort((x, y) => x.info.not_after_ts - y.info.not_after_ts);
  assert.deepEqual(
    await shownFingerprints(page),
    expiries.map((r) => r.fingerprint),
  );

  await header('Titular').getByRole('button').click();
  assert.equal(await header('Titular').getAttribute('aria-sort'), 'ascending');
  assert.equal(await header('Caduca').getAttribute('aria-sort'), 'none');
  const collator = new Intl.Collator('es');
  const norm = (t) =>
    t
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .toLowerCase();
  const byHolder = (dir) =>
    aList
      .slice()
      .sort(
        (x, y) =>
          dir * collator.compare(norm(x.info.holder), norm(y.info.holder)) || x.info.not_after_ts - y.info.not_after_ts,
      )
      .map((r) => r.fingerprint);
  assert.deepEqual(await shownFingerprints(page), byHolder(1));
  await header('Titular').getByRole('button').click();
  assert.equal(await header('Titular').innerText(), 'Titular ▼');
  assert.equal(await header('Titular').getAttribute('aria-sort'), 'descending');
  const shown = await shownFingerprints(page);
  assert.deepEqual(shown, byHolder(-1));
  // The two PEREZ GOMEZ LUIS certificates keep expiry ascending even so.
  assert.ok(shown.indexOf(o.fp.persona2) < shown.indexOf(o.fp.persona));
  await page.close();
});

const tick = (page, f) => rowOf(page, f).locator('td.select-cell input');

test('selection, client assignment, the client filter and grouping by client', async () => {
  const o = await officeA();
  const { page, calls } = await openPage(o);
  await table(page).waitFor();

  await tick(page, o.fp.persona).check();
  await tick(page, o.fp.persona2).check();
  const bar = selectionBar(page);
  assert.equal(await bar.locator('.selected-count').textContent(), '2 seleccionados');
  assert.deepEqual(await bar.getByRole('button').allTextContents(), [
    'Vigilar en DEHú',
    'Dejar de vigilar',
    'Comprobar DEHú',
    'Activar',
    'Desactivar',
    'Quitar cliente',
    'CSV de la selección',
    'Quitar…',
    'Deseleccionar',
  ]);
  assert.equal(await bar.getByRole('button', { name: 'Activar', exact: true }).isDisabled(), true, 'none inactive');
  assert.equal(
    await bar.getByRole('button', { name: 'Dejar de vigilar', exact: true }).isDisabled(),
    true,
    'none watched',
  );
  assert.equal(
    await bar.getByRole('button', { name: 'Vigilar en DEHú', exact: true }).getAttribute('title'),
    'Consultar DEHú para estos certificados (el servicio de notificaciones suele facturarse por cliente)',
  );
  // Clicking the box does not open the panel.
  assert.equal(await panel(page).count(), 0);

  const field = bar.getByPlaceholder('Cliente…');
  await field.fill('   ');
  assert.equal(await bar.getByRole('button', { name: 'Quitar cliente', exact: true }).count(), 1);
  await field.fill('Talleres Núñez ');
  await bar.getByRole('button', { name: 'Asignar cliente', exact: true }).click();
  await page.getByText('Asignados 2 certificados al cliente «Talleres Núñez».').waitFor();
  assert.deepEqual(callsOf(calls, 'meta_set_client').at(-1).args, {
    fingerprints: [o.fp.persona2, o.fp.persona], // the base rows' order: by expiry
    client: 'Talleres Núñez ',
  });
  assert.equal(await field.inputValue(), '');
  assert.equal(await rowOf(page, o.fp.persona).locator('td').nth(7).innerText(), 'Talleres Núñez');

  await bar.getByRole('button', { name: 'Deseleccionar', exact: true }).click();
  assert.equal(await bar.count(), 0);
  await tick(page, o.fp.sello).check();
  await bar.getByPlaceholder('Cliente…').fill('Alfa Asesores');
  await bar.getByRole('button', { name: 'Asignar cliente', exact: true }).click();
  await page.getByText('Asignado 1 certificado al cliente «Alfa Asesores».').waitFor();
  await bar.getByRole('button', { name: 'Deseleccionar', exact: true }).click();

  // The client filter: counts, accent-blind search, keys.
  const filter = page.locator('.client-filter-button');
  assert.equal(await filter.innerText(), 'Cliente: todos ⌄');
  await filter.click();
  const list = page.getByRole('listbox', { name: 'Cliente' });
  assert.deepEqual(await list.getByRole('option').allInnerTexts(), [
    'Todos los clientes\n10',
    'Sin cliente\n7',
    'Alfa Asesores\n1',
    'Talleres Núñez\n2',
  ]);
  const clientSearch = page.getByLabel('Buscar cliente');
  assert.equal(await clientSearch.evaluate((e) => e === document.activeElement), true, 'the search takes the focus');
  await clientSearch.fill('nunez');
  assert.deepEqual(await list.getByRole('option').allInnerTexts(), [
    'Todos los clientes\n10',
    'Sin cliente\n7',
    'Talleres Núñez\n2',
  ]);
  await clientSearch.press('ArrowUp');
  await clientSearch.press('ArrowDown');
  await clientSearch.press('ArrowDown');
  await clientSearch.press('Enter');
  await until(async () => (await rowsLoc(page).count()) === 2, { what: 'the client rows' });
  assert.equal(await filter.innerText(), 'Talleres Núñez ⌄');
  assert.match(await filter.getAttribute('class'), /marked/);
  await filter.click();
  await page.getByLabel('Buscar cliente').fill('xyz');
  await page.getByText('Ningún cliente coincide con «xyz»').waitFor();
  await page.getByLabel('Buscar cliente').press('Escape');
  assert.equal(await list.count(), 0);
  await filter.click();
  await list.getByRole('option', { name: /Sin cliente/ }).click();
  await until(async () => (await rowsLoc(page).count()) === 7, { what: 'rows without client' });
  assert.equal(await filter.innerText(), 'Sin cliente ⌄');
  await page.getByRole('button', { name: 'Limpiar', exact: true }).click();

  // Header box: every visible row; rows hidden by a filter stay selected.
  const all = page.getByLabel('Seleccionar todo lo visible');
  await all.check();
  assert.equal(await bar.locator('.selected-count').textContent(), '10 seleccionados');
  await page.getByPlaceholder(/^Buscar por titular/).fill('perez');
  assert.equal(await all.isChecked(), true);
  await all.uncheck();
  assert.equal(
    await bar.locator('.selected-count').textContent(),
    `${10 - (await rowsLoc(page).count())} seleccionados`,
  );
  await page.getByRole('button', { name: 'Limpiar', exact: true }).click();
  await bar.getByRole('button', { name: 'Deseleccionar', exact: true }).click();

  // Grouping by client: named groups in Spanish order, the group without client last.
  await page.getByLabel('Agrupar por cliente').check();
  const groups = page.locator('tr.group-line');
  assert.deepEqual(await groups.allInnerTexts(), [
    '▾ Alfa Asesores · 1 certificado',
    '▾ Talleres Núñez · 2 certificados',
    '▾ Sin cliente · 7 certificados',
  ]);
  assert.equal(
    await page
      .locator('thead th')
      .filter({ hasText: /^Cliente/ })
      .count(),
    0,
    'no client column',
  );
  await groups.nth(1).click();
  assert.equal(await rowsLoc(page).count(), 8);
  await page.getByRole('button', { name: 'Plegar todo', exact: true }).click();
  assert.equal(await rowsLoc(page).count(), 0);
  assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem('velmoranquist:collapsed'))).sort(), [
    'Alfa Asesores',
    'Talleres Núñez',
    '__none__',
  ]);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('velmoranquist:group')), 'true');
  // The export takes the visible rows, collapsed groups included.
  assert.equal(await page.getByRole('button', { name: 'Exportar CSV', exact: true }).isDisabled(), false);

  // Coming back in the same session: grouped and collapsed as left.
  await page.reload();
  await groups.first().waitFor();
  assert.equal(await rowsLoc(page).count(), 0);
  await page.getByRole('button', { name: 'Desplegar todo', exact: true }).click();
  assert.equal(await rowsLoc(page).count(), 10);
  await page.getByLabel('Agrupar por cliente').uncheck();
  assert.equal(await groups.count(), 0);
  await page.close();
});

test('bulk actions: one command per row in turn, the progress, the failures until "Cerrar"', async () => {
  const o = await officeA();
  const rules = [
    // One holder's check waits, so the progress can be read; another is refused.
    { fingerprint: o.fp.munoz, delay_ms: 1500, reply: { localiza: { total: null, items: [] } } },
    { fingerprint: o.fp.garcia, reply: { rejected: { codigo: '3009', descripcion: 'Servicio no disponible' } } },
  ];
  await mock.script(rules);
  const { page, calls } = await openPage(o);
  await table(page).waitFor();
  const bar = selectionBar(page);
  for (const n of ['munoz', 'garcia', 'sello-sin-cn', 'nunez']) await tick(page, o.fp[n]).check();

  // Only the writable active ones: the machine store's row is left out.
  await bar.getByRole('button', { name: 'Desactivar', exact: true }).click();
  await page.getByText('Desactivados: 3 certificados.').waitFor();
  assert.deepEqual(
    callsOf(calls, 'store_set_active').map((c) => c.args),
    aList
      .filter((r) => [o.fp.munoz, o.fp.garcia, o.fp.nunez].includes(r.fingerprint))
      .map((r) => ({ fingerprint: r.fingerprint, active: false })),
  );
  for (const n of ['munoz', 'garcia', 'nunez']) {
    assert.match(await rowOf(page, o.fp[n]).getAttribute('class'), /inactive/);
    assert.equal((await cellTexts(rowOf(page, o.fp[n]))).at(-1), 'Inactivo');
  }
  assert.equal((await listRows(o)).find((r) => r.fingerprint === o.fp.munoz).active, false);
  await bar.getByRole('button', { name: 'Activar', exact: true }).click();
  await page.getByText('Activados: 3 certificados.').waitFor();

  // Watching: the rows with a NIF (the company seal of the machine store has none).
  await bar.getByRole('button', { name: 'Vigilar en DEHú', exact: true }).click();
  await page.getByText('Vigilados en DEHú: 3 certificados.').waitFor();
  assert.deepEqual(
    new Set(callsOf(calls, 'meta_set_dehu').map((c) => JSON.stringify(c.args))),
    new Set(['munoz', 'garcia', 'nunez'].map((n) => JSON.stringify({ fingerprints: [o.fp[n]], enabled: true }))),
  );
  assert.equal(await bar.getByRole('button', { name: 'Dejar de vigilar', exact: true }).isDisabled(), false);

  // Checking: one dehu_check per holder, force false; a refused one is listed.
  await bar.getByRole('button', { name: 'Comprobar DEHú', exact: true }).click();
  await bar.getByText(/^DEHú comprobado: [01] de 3…$/).waitFor();
  assert.equal(
    await bar.getByRole('button', { name: 'Comprobar DEHú', exact: true }).count(),
    0,
    'the buttons give way to the run',
  );
  await bar.getByText('DEHú comprobado: 3 de 3…').waitFor();
  await bar.getByText('1 con error:').waitFor();
  const failure = await bar.locator('.bulk-failures li').allTextContents();
  assert.equal(failure.length, 1);
  assert.match(failure[0], new RegExp(`^${holderOf('garcia')}: Error: .*3009`));
  const checks = callsOf(calls, 'dehu_check').filter((c) => c.args.force === false);
  assert.equal(checks.length, 3);
  assert.ok(checks.every((c) => c.args.fingerprints.length === 1));
  // While the failures are shown, no other run starts.
  await bar.getByRole('button', { name: 'Cerrar', exact: true }).click();
  assert.equal(await bar.locator('.selected-count').textContent(), '4 seleccionados');
  assert.equal(await rowOf(page, o.fp.garcia).locator('.dehu-cell').innerText(), 'rechazado por DEHú (3009)');
  assert.equal(await rowOf(page, o.fp.munoz).locator('.dehu-cell').innerText(), 'al día');
  assert.match(
    await rowOf(page, o.fp.munoz).locator('.dehu-ok').getAttribute('title'),
    /^Comprobado \d{1,2} [a-z]{3} \d{4}, \d{1,2}:\d{2}$/,
  );

  await bar.getByRole('button', { name: 'Dejar de vigilar', exact: true }).click();
  await page.getByText('Sin vigilar en DEHú: 3 certificados.').waitFor();
  assert.equal((await listRows(o)).filter((r) => r.meta?.dehu_enabled).length, 0);
  await mock.reset();
  await page.close();
});

function readCsv(file) {
  const out = run('/usr/bin/python3', [
    '-c',
    'import csv, json, sys\n' +
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n" +
      "    print(json.dumps(list(csv.reader(f, delimiter=';'))))",
    file,
  ]);
  return JSON.parse(out);
}

test('CSV export of the visible rows in their order, of the selection, cancelled and failing', async () => {
  const o = await officeA();
  const target = path.join(o.scratch.home, 'listado.csv');
  let answer = target;
  const { page, calls } = await openPage(o, '/', { 'plugin:dialog|save': () => okReply(answer) });
  await table(page).waitFor();
  await page.locator('th button.sort', { hasText: 'Titular' }).click();
  const order = await shownFingerprints(page);

  const exportButton = page.getByRole('button', { name: 'Exportar CSV', exact: true });
  assert.equal(await exportButton.getAttribute('title'), 'Exporta las filas visibles');
  await exportButton.click();
  await page.getByText('Exportados 10 certificados a CSV.').waitFor();
  const day = new Date().toISOString().slice(0, 10);
  assert.deepEqual(callsOf(calls, 'plugin:dialog|save').at(-1).args, {
    options: {
      title: 'Exportar a CSV',
      defaultPath: `certificados-${day}.csv`,
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    },
  });
  assert.deepEqual(callsOf(calls, 'csv_export').at(-1).args, { path: target, fingerprints: order });
  const csv = readCsv(target);
  assert.equal(csv[0][1], 'Titular');
  assert.deepEqual(
    csv.slice(1).map((line) => line[15]),
    order,
  );

  // The selection's rows, in the order of the list.
  await tick(page, o.fp.garcia).check();
  await tick(page, o.fp.persona).check();
  await selectionBar(page).getByRole('button', { name: 'CSV de la selección', exact: true }).click();
  await page.getByText('Exportados 2 certificados a CSV.').waitFor();
  assert.deepEqual(
    callsOf(calls, 'csv_export').at(-1).args.fingerprints,
    aList.filter((r) => [o.fp.garcia, o.fp.persona].includes(r.fingerprint)).map((r) => r.fingerprint),
  );

  // Cancelled: nothing written, the message cleared.
  answer = null;
  const before = callsOf(calls, 'csv_export').length;
  await exportButton.click();
  await until(async () => (await page.locator('.page-message').count()) === 0, { what: 'the message to clear' });
  assert.equal(callsOf(calls, 'csv_export').length, before);

  // A folder that does not exist: the command's text in the error card, counts hidden.
  answer = path.join(o.scratch.home, 'no-existe', 'listado.csv');
  await exportButton.click();
  const card = page.locator('.error-card');
  await card.waitFor();
  assert.match(await card.innerText(), /^no se ha podido escribir el fichero: /);
  assert.equal(await page.getByTestId('head-counts').count(), 0);
  await selectionBar(page).getByRole('button', { name: 'Deseleccionar', exact: true }).click();
  await page.close();
});

test('adding a PKCS#12 file made by the openssl tool, with the vault closed', async () => {
  const o = await officeA();
  const pfx = path.join(o.scratch.home, 'Descargas', 'certificado ana.pfx');
  mkdirSync(path.dirname(pfx), { recursive: true });
  copyFileSync(fixture('modern.p12'), pfx);
  const { page, calls } = await openPage(o, '/', { 'plugin:dialog|open': okReply(pfx) });
  await table(page).waitFor();
  const add = page.getByRole('button', { name: 'Añadir certificado…', exact: true });
  assert.equal(await add.getAttribute('title'), 'Instalar un certificado desde un fichero .p12 o .pfx');
  await add.click();
  const d = dialog(page, 'Añadir un certificado a este equipo');
  await d.waitFor();
  // The dialog opens on its first field, not on its «✕».
  assert.equal(await page.evaluate(() => document.activeElement.innerText), 'Elegir fichero…');
  assert.match(
    await d.innerText(),
    /Instala un certificado que tengas en un fichero \.p12 o \.pfx, el formato con el que se descargan o se entregan\. Necesitas la contraseña con la que se protegió\./,
  );
  assert.deepEqual(await d.locator('p strong').allTextContents(), ['.p12', '.pfx']);
  await d.getByText('La bóveda no está abierta: el certificado quedará solo en este equipo.').waitFor();
  assert.equal(await d.getByText('Ningún fichero elegido').count(), 1);
  const install = d.getByRole('button', { name: 'Instalar', exact: true });
  assert.equal(await install.isDisabled(), true);

  await d.getByRole('button', { name: 'Elegir fichero…', exact: true }).click();
  await d.getByText('certificado ana.pfx', { exact: true }).waitFor();
  assert.deepEqual(callsOf(calls, 'plugin:dialog|open')[0].args, {
    options: {
      multiple: false,
      directory: false,
      title: 'Elige el certificado',
      filters: [{ name: 'Certificado', extensions: ['p12', 'pfx'] }],
    },
  });
  const password = d.getByLabel('Contraseña del fichero');
  assert.equal(await password.getAttribute('type'), 'password');
  await password.fill('mala');
  await install.click();
  await d.getByText('el fichero PKCS#12 o su contraseña no son válidos').waitFor();
  assert.equal(await password.inputValue(), 'mala', 'the inputs stay');
  // Enter in the password field installs, as the button does.
  await password.fill(P12_PASSWORD);
  await password.press('Enter');
  await until(async () => (await d.count()) === 0, { what: 'the dialog to close' });
  const rsa = fingerprint(readFileSync(fixture('rsa-persona.der')));
  assert.deepEqual(callsOf(calls, 'cert_import_file').at(-1).args, {
    path: pfx,
    password: P12_PASSWORD,
    toVault: false,
  });
  // The page reloads and opens the new certificate's panel.
  await panel(page).getByRole('heading', { name: 'RUIZ LOPEZ ANA' }).waitFor();
  assert.match(await rowOf(page, rsa).getAttribute('class'), /open/);
  assert.ok(existsSync(path.join(o.userStore, `${rsa}.der`)));
  assert.equal(await headCounts(page), '11 de 11');

  // Reopened, the dialog starts afresh; Escape dismisses it.
  await add.click();
  await d.getByText('Ningún fichero elegido').waitFor();
  assert.equal(await d.getByLabel('Contraseña del fichero').inputValue(), '');
  await page.keyboard.press('Escape');
  await until(async () => (await d.count()) === 0, { what: 'the dialog to go' });
  await page.close();
});

test('removing certificates one after another: progress on the button, the first failure stops', async () => {
  const o = await officeA();
  const rsa = fingerprint(readFileSync(fixture('rsa-persona.der')));
  const gate = held();
  let failNext = false;
  const { page, calls } = await openPage(o, '/', {
    cert_delete: (args, route) => {
      if (failNext) {
        failNext = false;
        return failReply('no se ha podido borrar: el almacén está ocupado');
      }
      return gate.reply(args, route).then(() => undefined);
    },
  });
  await table(page).waitFor();
  for (const f of [rsa, o.fp.munoz, o.fp['sello-sin-cn']]) await tick(page, f).check();
  const remove = selectionBar(page).getByRole('button', { name: 'Quitar…', exact: true });
  assert.equal(await remove.getAttribute('title'), 'Quitar del equipo o de la bóveda (útil para limpiar caducados)');
  await remove.click();

  // The machine store's certificate cannot be removed here: the dialog gets the other two.
  const d = dialog(page, 'Quitar 2 certificados');
  await d.waitFor();
  const removable = aList.concat([{ fingerprint: rsa }]).filter((r) => [rsa, o.fp.munoz].includes(r.fingerprint));
  assert.equal(await d.locator('.remove-list li').count(), 2);
  const fromHere = d.getByRole('checkbox', { name: /Quitar de este equipo/ });
  const fromVault = d.getByRole('checkbox', { name: /Quitar de la bóveda de la organización/ });
  assert.equal(await fromHere.isChecked(), true);
  assert.equal(await fromVault.isDisabled(), true);
  assert.equal(
    await d.locator('label.check', { hasText: 'Quitar de este equipo' }).innerText(),
    'Quitar de este equipo (2 de 2)',
  );
  assert.equal(
    await d.locator('label.check', { hasText: 'Quitar de la bóveda' }).innerText(),
    'Quitar de la bóveda de la organización (0 de 2)',
  );
  assert.equal(
    await d.locator('.warning p').innerText(),
    'Atención: 2 de estos certificados no están en la bóveda. Si los quitas del equipo y no tienes otra copia del fichero, no se podrán recuperar.',
  );
  assert.equal(
    await d.getByText('Guardar una copia en la bóveda antes de quitarlo').count(),
    0,
    'no vault: no copy box',
  );

  const go = d.getByRole('button', { name: 'Quitar', exact: true });
  const first = gate.next();
  await go.click();
  await first;
  await d.getByRole('button', { name: 'Quitando 1 de 2…', exact: true }).waitFor();
  assert.equal(await d.getByRole('button', { name: 'Cancelar', exact: true }).isDisabled(), true);
  failNext = true;
  const listsBefore = callsOf(calls, 'certificates_list').length;
  gate.release();
  await page.getByRole('dialog').getByText('no se ha podido borrar: el almacén está ocupado').waitFor();
  // The removed one is gone from the dialog, the failing one stays; the page did not reload.
  const firstRemoved = callsOf(calls, 'cert_delete')[0].args.fingerprint;
  const left = removable.map((r) => r.fingerprint).find((f) => f !== firstRemoved);
  await dialog(page, 'Quitar este certificado').waitFor();
  assert.equal(callsOf(calls, 'certificates_list').length, listsBefore);
  assert.ok(!existsSync(path.join(o.userStore, `${firstRemoved}.der`)));
  assert.deepEqual(callsOf(calls, 'cert_delete')[0].args, {
    fingerprint: firstRemoved,
    fromSystem: true,
    fromVault: false,
    backupToVault: false,
  });

  // Again: one row now, "Quitando…".
  const again = gate.next();
  await dialog(page, 'Quitar este certificado').getByRole('button', { name: 'Quitar', exact: true }).click();
  await again;
  await page.getByRole('button', { name: 'Quitando…', exact: true }).waitFor();
  gate.release();
  await until(async () => (await page.getByRole('dialog').count()) === 0, { what: 'the dialog to close' });
  await until(async () => (await rowOf(page, left).count()) === 0, { what: 'the rows to go' });
  assert.equal(await rowOf(page, firstRemoved).count(), 0);
  assert.ok(!existsSync(path.join(o.userStore, `${left}.der`)));
  // The removed ones left the selection; the machine store's row stays selected.
  assert.equal(await selectionBar(page).locator('.selected-count').textContent(), '1 seleccionado');
  assert.equal(await headCounts(page), '9 de 9');
  await page.close();
});

// ---- Office B: the panel with a vault and the DEHú mock ------------------------

let B;
async function officeB() {
  if (B) return B;
  B = await office({
    user: ['representante', 'sello'],
    machine: ['sello-sin-cn'],
    made: [
      { name: 'luis', spec: person('SANZ MORA LUIS', '55555555K', 'LUIS', 'SANZ MORA', 500) },
      { name: 'ana', spec: person('ALONSO DIAZ ANA', '66666666Q', 'ANA', 'ALONSO DIAZ', 400) },
      { name: 'bea', spec: person('BLANCO RUIZ BEATRIZ', '77777777B', 'BEATRIZ', 'BLANCO RUIZ', 410) },
      { name: 'carlos', spec: person('CASTRO GIL CARLOS', '88888888Y', 'CARLOS', 'CASTRO GIL', 420) },
    ],
    vault: true,
    settings: { org_asked: true },
  });
  return B;
}

test('the panel: metadata, certificate data, the vault, visibility, and opening by the address fragment', async () => {
  const o = await officeB();
  const rows = await listRows(o);
  const luis = rows.find((r) => r.fingerprint === o.fp.luis);
  const { page, calls } = await openPage(o, `/#${o.fp.luis.toLowerCase()}`);
  const p = panel(page);
  await p.getByRole('heading', { name: luis.info.holder }).waitFor();
  assert.match(await rowOf(page, o.fp.luis).getAttribute('class'), /open/);
  assert.equal(await p.locator('.panel-head p').textContent(), 'Persona física · FNMT');
  assert.equal(await headCounts(page), '7 de 7 · bóveda sincronizada');
  assert.equal(await page.getByRole('region', { name: 'Bienvenida' }).count(), 0, 'the shared folder is set');

  // The form: placeholders, then a save with the tags split at commas.
  assert.equal(await p.getByLabel('Alias').getAttribute('placeholder'), luis.info.holder);
  assert.equal(await p.getByLabel('Cliente').getAttribute('placeholder'), 'Agrupa las sociedades de un mismo cliente');
  assert.equal(await p.getByLabel('Etiquetas').getAttribute('placeholder'), 'fiscal, laboral…');
  await p.getByLabel('Alias').fill('Luis (gerente)');
  await p.getByLabel('Responsable').fill('Marta');
  await p.getByLabel('Expedido por').fill('Gestoría <Norte>');
  await p.getByLabel('Etiquetas').fill('fiscal, , laboral ');
  await p.getByLabel('Notas').fill('Renovar en\nprimavera');
  const callsBeforeSave = calls.length;
  await p.getByRole('button', { name: 'Guardar', exact: true }).click();
  await p.getByText('Guardado.', { exact: true }).waitFor();
  // The row is updated from the stored record the save sends back: no reload
  // of the page's data follows the save.
  await rowOf(page, o.fp.luis).getByText('Luis (gerente)').waitFor();
  assert.deepEqual(
    calls
      .slice(callsBeforeSave)
      .map((c) => c.cmd)
      .filter((cmd) => ['settings_get', 'certificates_list', 'clients_list', 'dehu_summary'].includes(cmd)),
    [],
    'no reload after the save',
  );
  assert.equal(callsOf(calls.slice(callsBeforeSave), 'meta_save').length, 1);
  const sent = callsOf(calls, 'meta_save').at(-1).args.meta;
  assert.deepEqual(
    { ...sent },
    {
      fingerprint: o.fp.luis,
      alias: 'Luis (gerente)',
      issued_by: 'Gestoría <Norte>',
      owner: 'Marta',
      notes: 'Renovar en\nprimavera',
      tags: ['fiscal', 'laboral'],
      updated_at: 0,
      updated_by: '',
      client: '',
      dehu_enabled: false,
    },
  );
  const stored = (await listRows(o)).find((r) => r.fingerprint === o.fp.luis).meta;
  assert.deepEqual(stored.tags, ['fiscal', 'laboral']);
  assert.match(await p.innerText(), /Último cambio: \d{1,2} [a-z]{3} \d{4}, \d{1,2}:\d{2} por .+@.+/);
  assert.deepEqual((await rowOf(page, o.fp.luis).locator('td').nth(1).innerText()).split('\n'), [
    'Luis (gerente)',
    luis.info.holder,
    'fiscal',
    'laboral',
  ]);
  assert.equal(await p.getByRole('heading', { name: 'Luis (gerente)' }).count(), 1);
  assert.equal((await ok(o.harness.url, 'clients_list')).length, 0);

  // The certificate's data.
  const pairs = await p.locator('dl.pairs').innerText();
  for (const line of [
    `Titular\n${luis.info.holder}`,
    'NIF\n55555555K',
    `Emisor\n${luis.info.issuer_cn}`,
    `Caduca\n${ddmmyyyy(new Date(luis.info.not_after))} (${luis.days_left} días)`,
    `Huella SHA-256\n${o.fp.luis}`,
    'Origen\nWindows (usuario)',
    'Firma\nPermite firmar',
  ]) {
    assert.ok(pairs.includes(line), `${line} in ${pairs}`);
  }

  // The vault: saving it there, then updating it, with the history of versions.
  const vaultBlock = p.locator('section', { has: page.getByRole('heading', { name: 'Bóveda de la organización' }) });
  await vaultBlock
    .getByText('Guárdalo en la bóveda para que los demás equipos puedan instalarlo con un clic.')
    .waitFor();
  await vaultBlock.getByRole('button', { name: 'Guardar en la bóveda', exact: true }).click();
  await p.locator('.flash').filter({ hasText: 'Guardado en la bóveda de la organización.' }).waitFor();
  await vaultBlock
    .getByText('Guardado en la bóveda: los demás equipos de la organización pueden instalarlo.')
    .waitFor();
  assert.equal(await vaultBlock.locator('.ok-mark').textContent(), 'Guardado en la bóveda de la organización.');
  // The row's origin says so too, once the closed panel gives the table its columns back.
  await page.keyboard.press('Escape');
  await p.waitFor({ state: 'detached' });
  assert.equal((await cellTexts(rowOf(page, o.fp.luis))).at(-2), 'Windows (usuario) · en bóveda');
  await rowOf(page, o.fp.luis).locator('td').nth(2).click();
  await p.getByRole('heading', { name: 'Luis (gerente)' }).waitFor();
  await vaultBlock.getByRole('button', { name: 'Actualizar en la bóveda', exact: true }).click();
  await until(async () => (await ok(o.harness.url, 'vault_history', { fingerprint: o.fp.luis })).length > 0, {
    what: 'a history',
  });
  const history = await ok(o.harness.url, 'vault_history', { fingerprint: o.fp.luis });
  const when = new Intl.DateTimeFormat('es-ES', { timeZone: TZ, dateStyle: 'medium', timeStyle: 'short' }).format(
    new Date(history[0][1] * 1000),
  );
  await vaultBlock
    .getByText(
      history.length === 1
        ? `La bóveda conserva 1 versión anterior (última: ${when}).`
        : `La bóveda conserva ${history.length} versiones anteriores (última: ${when}).`,
    )
    .waitFor();

  // Visibility for signing, with its flash repeated beside the button.
  const visibility = p.locator('section', { has: page.getByRole('heading', { name: 'Visibilidad al firmar' }) });
  await visibility.getByText('Este certificado aparece en la lista de AutoFirma, el navegador y Adobe.').waitFor();
  await visibility.getByRole('button', { name: 'Desactivar', exact: true }).click();
  await visibility.getByText('Este certificado está oculto: no aparece al firmar hasta que lo actives.').waitFor();
  await visibility
    .locator('.ok-mark')
    .filter({ hasText: 'Ahora está oculto para AutoFirma, el navegador y Adobe.' })
    .waitFor();
  assert.equal(await p.locator('.flash').textContent(), 'Ahora está oculto para AutoFirma, el navegador y Adobe.');
  assert.match(await rowOf(page, o.fp.luis).getAttribute('class'), /inactive/);
  assert.equal(
    await vaultBlock.locator('.ok-mark').count(),
    0,
    'only flashes about the vault stand beside the vault button',
  );
  await visibility.getByRole('button', { name: 'Activar', exact: true }).click();
  await visibility.locator('.ok-mark').filter({ hasText: 'Vuelve a estar visible al firmar.' }).waitFor();
  assert.deepEqual(
    callsOf(calls, 'store_set_active').map((c) => c.args.active),
    [false, true],
  );
  assert.equal(
    await p.locator('.removal').innerText(),
    'Quitar este certificado… De este equipo, de la bóveda o de ambos.',
  );

  // A row of the machine store cannot be changed here, nor removed.
  await rowOf(page, o.fp['sello-sin-cn']).click();
  await p.getByText('No se puede cambiar desde aquí (almacén del equipo, requiere administrador).').waitFor();
  assert.equal(await p.locator('.removal').count(), 0);
  assert.equal(await p.getByRole('heading', { name: 'DEHú · notificaciones pendientes' }).count(), 0, 'no NIF');
  // Clicking the open row again closes its panel; so does "✕".
  await rowOf(page, o.fp['sello-sin-cn']).click();
  assert.equal(await p.count(), 0);
  await rowOf(page, o.fp.luis).click();
  await p.getByRole('button', { name: 'Cerrar', exact: true }).click();
  assert.equal(await p.count(), 0);

  // Only in the vault: removed from this computer, then installed again from the panel.
  await ok(o.harness.url, 'cert_delete', {
    fingerprint: o.fp.luis,
    fromSystem: true,
    fromVault: false,
    backupToVault: false,
  });
  await page.goto(new URL('/', o.harness.url).href); // without the fragment, which would open the panel again
  await table(page).waitFor();
  assert.deepEqual((await cellTexts(rowOf(page, o.fp.luis))).slice(-2), ['Bóveda', 'No instalado aquí']);
  assert.match(await headCounts(page), / · bóveda sincronizada · 1 sin instalar aquí$/);
  await rowOf(page, o.fp.luis).click();
  await p.getByText('Este certificado está en la bóveda pero no en este equipo.').waitFor();
  assert.equal(await p.locator('.removal').innerText(), 'Quitar este certificado… De la bóveda.');
  await p.getByRole('button', { name: 'Instalar en este equipo', exact: true }).click();
  await p.locator('.ok-mark').filter({ hasText: 'Instalado en este equipo.' }).waitFor();
  await until(async () => (await cellTexts(rowOf(page, o.fp.luis))).at(-1) === 'Activo', {
    what: 'the row on this computer',
  });
  assert.ok(existsSync(path.join(o.userStore, `${o.fp.luis}.der`)));
  await page.close();
});

test('the panel’s form is sent where a form is: not for an Enter its field took, once for a double click or a held Enter', async () => {
  const o = await officeB();
  const luis = (await listRows(o)).find((r) => r.fingerprint === o.fp.luis);
  const { page, calls, errors } = await openPage(o, `/#${o.fp.luis.toLowerCase()}`);
  const form = panel(page).getByRole('form', { name: 'Datos de gestión del certificado' });
  await form.waitFor();
  const save = form.getByRole('button', { name: 'Guardar', exact: true });
  const saves = () => callsOf(calls, 'meta_save').map((c) => c.args.meta);
  // Each case ends with a save that marks it (its own owner's name): what
  // was sent before that mark is what the case sent.
  async function sentBy(mark, act) {
    const before = saves().length;
    await act();
    await new Promise((r) => setTimeout(r, 300)); // what the case may still send
    await until(async () => await save.isEnabled(), { what: 'the case’s saves to end' });
    await form.getByLabel('Responsable').fill(mark);
    await form.getByLabel('Responsable').press('Enter');
    await until(() => saves().some((m) => m.owner === mark), { what: `the save marked ${mark}` });
    await until(async () => await save.isEnabled(), { what: 'the save to end' });
    return saves()
      .slice(before)
      .map((m) => m.owner);
  }
  const ownerBefore = luis.meta?.owner ?? '';

  // A field's own handler took the key: nothing is sent.
  await form.getByLabel('Alias').evaluate((field) =>
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') e.preventDefault();
    }),
  );
  assert.deepEqual(await sentBy('uno', () => form.getByLabel('Alias').press('Enter')), ['uno']);

  // A double click sends once, even when the first save is over before the
  // second click comes.
  const at = await save.boundingBox();
  const [x, y] = [at.x + at.width / 2, at.y + at.height / 2];
  const double = await sentBy('dos', async () => {
    await form.getByLabel('Responsable').fill('doble');
    await page.mouse.click(x, y);
    await until(() => saves().some((m) => m.owner === 'doble'), { what: 'the first click’s save' });
    await until(async () => await save.isEnabled(), { what: 'the first click’s save to end' });
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
  });
  assert.deepEqual(double, ['doble', 'dos']);

  // A held Enter: the key repeats, the form is sent once.
  const held = await sentBy('tres', async () => {
    await form.getByLabel('Responsable').fill('sostenido');
    await form.getByLabel('Responsable').focus();
    await page.keyboard.down('Enter');
    await until(() => saves().some((m) => m.owner === 'sostenido'), { what: 'the held Enter’s save' });
    await until(async () => await save.isEnabled(), { what: 'the held Enter’s save to end' });
    await page.keyboard.down('Enter'); // repeated while held
    await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
  });
  assert.deepEqual(held, ['sostenido', 'tres']);
  assert.deepEqual(errors, []);
  await page.close();
  const now = (await listRows(o)).find((r) => r.fingerprint === o.fp.luis).meta;
  await ok(o.harness.url, 'meta_save', { meta: { ...now, owner: ownerBefore } });
});

test('a client’s name and an alias of 10,000 characters break inside their lines: in the list, the client filter, the groups and the panel nothing runs sideways', async () => {
  const o = await officeB();
  const word = 'Cliente' + '0123456789'.repeat(999);
  const before = (await listRows(o)).find((r) => r.fingerprint === o.fp.luis).meta ?? metaRecord(o.fp.luis);
  await ok(o.harness.url, 'meta_save', { meta: { ...before, client: word, alias: `Alias${word}` } });
  const { page, errors } = await openPage(o, `/#${o.fp.luis.toLowerCase()}`);
  try {
    await panel(page).waitFor();
    await page.setViewportSize({ width: 1280, height: 800 });
    const wide = () => sidewaysOf(page);
    const none = { sideways: 0, past: [] };
    assert.deepEqual(await wide(), none, 'the panel open');
    await page.locator('.client-filter-button').click();
    await page.getByRole('listbox', { name: 'Cliente' }).waitFor();
    assert.deepEqual(await wide(), none, 'the client filter open');
    await page.keyboard.press('Escape');
    await page.getByLabel('Agrupar por cliente').check();
    await page.locator('.group-line').first().waitFor();
    assert.deepEqual(await wide(), none, 'grouped by client');
    await page.getByLabel('Agrupar por cliente').uncheck();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    const now = (await listRows(o)).find((r) => r.fingerprint === o.fp.luis).meta;
    await ok(o.harness.url, 'meta_save', { meta: { ...now, client: before.client, alias: before.alias } });
  }
});

test("the panel's DEHú block against the mock: watching, pending items, a refusal that opens the guide", async () => {
  const o = await officeB();
  const rows = await listRows(o);
  const holder = (n) => rows.find((r) => r.fingerprint === o.fp[n]).info.holder;
  await mock.script([
    {
      fingerprint: o.fp.ana,
      tipoEnvio: '2',
      reply: {
        localiza: {
          total: null,
          items: [
            {
              identificador: 'N-1',
              tipoEnvio: '2',
              concepto: 'Requerimiento',
              organismoEmisor: 'Agencia Tributaria',
              fechaPuestaDisposicion: isoDaysAgo(9),
            },
            {
              identificador: 'N-2',
              tipoEnvio: '2',
              concepto: 'Sanción <grave>',
              organismoEmisor: 'Dirección General de Tráfico',
              fechaPuestaDisposicion: isoDaysAgo(2),
            },
          ],
        },
      },
    },
    {
      fingerprint: o.fp.ana,
      tipoEnvio: '1',
      reply: {
        localiza: {
          total: null,
          items: [
            {
              identificador: 'C-1',
              concepto: 'Aviso',
              organismoEmisor: 'Ayuntamiento',
              fechaPuestaDisposicion: isoDaysAgo(1),
            },
          ],
        },
      },
    },
    { fingerprint: o.fp.bea, reply: { rejected: { codigo: '4102', descripcion: 'El titular no está dado de alta' } } },
  ]);
  const { page, calls } = await openPage(o);
  await table(page).waitFor();
  await rowOf(page, o.fp.ana).click();
  const p = panel(page);
  const block = p.locator('section', { has: page.getByRole('heading', { name: 'DEHú · notificaciones pendientes' }) });
  await block
    .getByText(
      'Este certificado no se vigila en DEHú. Actívalo solo si el cliente tiene contratado el servicio de notificaciones: se consultará en cada comprobación y contará en Notificaciones.',
    )
    .waitFor();
  assert.equal(await rowOf(page, o.fp.ana).locator('.dehu-cell').innerText(), 'sin vigilar');
  await block.getByRole('button', { name: 'Vigilar notificaciones de este titular', exact: true }).click();
  await block.getByText('Todavía no se ha consultado DEHú para este certificado.').waitFor();
  assert.deepEqual(callsOf(calls, 'meta_set_dehu').at(-1).args, { fingerprints: [o.fp.ana], enabled: true });
  assert.equal(await rowOf(page, o.fp.ana).locator('.dehu-cell').innerText(), '—');

  await block.getByRole('button', { name: 'Comprobar DEHú', exact: true }).click();
  await block.getByText(/pendientes de comparecer/).waitFor();
  assert.deepEqual(callsOf(calls, 'dehu_check').at(-1).args, { fingerprints: [o.fp.ana], force: false });
  const text = await block.innerText();
  assert.match(
    text,
    new RegExp(
      `2 notificaciones y 1 comunicación pendientes de comparecer · la más antigua del ${ddmmyyyy(new Date(isoDaysAgo(9)))}`,
    ),
  );
  assert.match(text, /Comprobado el \d{1,2} [a-z]{3} \d{4}, \d{1,2}:\d{2}\./);
  const items = await block.locator('.dehu-items li').allInnerTexts();
  assert.deepEqual(
    items.map((t) => t.split('\n')),
    [
      [
        'Agencia Tributaria',
        'queda 1 día',
        `Requerimiento · puesta a disposición ${ddmmyyyy(new Date(isoDaysAgo(9)))}`,
      ],
      [
        'Dirección General de Tráfico',
        'quedan 8 días',
        `Sanción <grave> · puesta a disposición ${ddmmyyyy(new Date(isoDaysAgo(2)))}`,
      ],
      ['Ayuntamiento', 'comunicación', `Aviso · puesta a disposición ${ddmmyyyy(new Date(isoDaysAgo(1)))}`],
    ],
  );
  assert.equal(await block.locator('.urgent').innerText(), 'queda 1 día');
  const pill = rowOf(page, o.fp.ana).locator('.pill-pending');
  assert.equal(await pill.innerText(), '3 pendientes');
  assert.equal(await pill.getAttribute('title'), '2 notificaciones · 1 comunicación');
  assert.match(await block.innerText(), /Solo consulta la lista de pendientes; nunca abre una notificación/);

  // A holder not registered: the check's refusal opens the guide with 4102.
  await rowOf(page, o.fp.bea).click();
  await block.getByRole('button', { name: 'Vigilar notificaciones de este titular', exact: true }).click();
  await block.getByRole('button', { name: 'Comprobar DEHú', exact: true }).click();
  const guide = dialog(page, 'Dar de alta en DEHú (Gran Destinatario)');
  await guide.waitFor();
  assert.equal(await guide.locator('select').inputValue(), o.fp.bea);
  assert.equal(await guide.locator('p.warning').count(), 0, '4102: no warning about authorised certificates');
  await guide.getByRole('button', { name: 'Cerrar', exact: true }).click();
  await block
    .getByText(
      'Este titular no está dado de alta en DEHú como Gran Destinatario. Pulsa «Guía de alta en DEHú»: son cuatro pasos y el certificado se copia con un botón.',
    )
    .waitFor();
  assert.match(await block.locator('.error-line').innerText(), /4102/);
  assert.equal(await rowOf(page, o.fp.bea).locator('.dehu-cell').innerText(), 'alta pendiente');

  // No longer watched.
  await rowOf(page, o.fp.ana).click();
  await block.getByRole('button', { name: 'Dejar de vigilar este titular', exact: true }).click();
  await block.getByRole('button', { name: 'Vigilar notificaciones de este titular', exact: true }).waitFor();
  assert.deepEqual(callsOf(calls, 'meta_set_dehu').at(-1).args, { fingerprints: [o.fp.ana], enabled: false });
  void holder;
  await mock.reset();
  await page.close();
});

const derBase64 = (o, f) => readFileSync(path.join(o.userStore, `${f}.der`)).toString('base64');

test("the registration guide: from the pill, its steps, copying a certificate, the agency's certificate", async () => {
  const o = await officeB();
  // A holder whose certificate is not among the authorised ones (4103).
  await mock.script([
    { fingerprint: o.fp.carlos, reply: { rejected: { codigo: '4103', descripcion: 'Certificado no autorizado' } } },
  ]);
  await ok(o.harness.url, 'meta_set_dehu', { fingerprints: [o.fp.carlos], enabled: true });
  await ok(o.harness.url, 'dehu_check', { fingerprints: [o.fp.carlos], force: false });
  const rows = await listRows(o);
  const holder = (n) => rows.find((r) => r.fingerprint === o.fp[n]).info.holder;
  let pemFails = false;
  const { page, calls } = await openPage(o, '/', {
    cert_pem: () => (pemFails ? failReply('certificado no encontrado') : undefined),
  });
  await table(page).waitFor();

  // The pill opens the guide for its row, not the panel.
  const pill = rowOf(page, o.fp.bea).locator('button.pill-alta');
  assert.match(await pill.getAttribute('title'), /4102/);
  await pill.click();
  const guide = dialog(page, 'Dar de alta en DEHú (Gran Destinatario)');
  await guide.waitFor();
  assert.equal(await panel(page).count(), 0);
  const text = await guide.innerText();
  assert.ok(
    text.includes(
      'Para que Velmoranquist pueda consultar las notificaciones pendientes de un titular, ese titular tiene que autorizar en DEHú el certificado con el que se consulta. Se hace una sola vez y el alta es inmediata. No cambia cómo recibe sus notificaciones ni sus plazos: solo permite ver la lista de pendientes; comparecer sigue siendo cosa vuestra.',
    ),
  );
  const choice = guide.getByLabel('Certificado a dar de alta');
  assert.equal(await choice.inputValue(), o.fp.bea);
  assert.deepEqual(
    new Set(await choice.locator('option').allTextContents()),
    new Set([
      'LUIS PEREZ · EMPRESA EJEMPLO SL · 12345678Z',
      'Luis (gerente) · 55555555K',
      `${holder('ana')} · 66666666Q`,
      `${holder('bea')} · 77777777B`,
      `${holder('carlos')} · 88888888Y`,
    ]),
  );
  const steps = guide.locator('ol.steps > li');
  assert.match(
    await steps.nth(0).innerText(),
    /^Abre DEHú y entra con este certificado; el navegador te lo ofrecerá\./,
  );
  assert.equal(
    await steps.nth(1).innerText(),
    'Se abre la Configuración Gran Destinatario (si no, arriba a la derecha, en tu nombre). Los datos de la entidad salen del certificado; rellena nombre, teléfono y correo del responsable.',
  );
  assert.match(
    await steps.nth(2).innerText(),
    /^En el apartado «Certificado» pon un alias, por ejemplo Velmoranquist, y pega en el campo del certificado lo que copia este botón:/,
  );
  assert.match(
    await steps.nth(2).innerText(),
    /Consejo: marca en Ajustes el certificado de la gestoría\. Cada cliente lo autoriza una vez y ya no necesitas tener instalado su certificado\./,
  );
  assert.equal(
    await steps.nth(3).innerText(),
    'Marca que has leído la declaración responsable y firma con AutoFirma con el certificado con el que has entrado. DEHú confirma el alta al momento. Vuelve a Velmoranquist y pulsa Comprobar DEHú.',
  );
  assert.deepEqual(await steps.nth(3).locator('strong').allTextContents(), [
    'declaración responsable',
    'Comprobar DEHú',
  ]);

  await guide.getByRole('button', { name: 'Abrir DEHú', exact: true }).click();
  await until(() => callsOf(calls, 'plugin:opener|open_url').length === 1, { what: 'the browser' });
  assert.deepEqual(callsOf(calls, 'plugin:opener|open_url')[0].args, { url: REGISTRATION_PAGE });

  await guide.getByRole('button', { name: 'Copiar certificado para DEHú', exact: true }).click();
  const copied = `Certificado de ${holder('bea')} copiado. Pégalo en «Parte pública del certificado» del formulario de DEHú y pulsa «Analizar certificado».`;
  await guide.getByText(copied).waitFor();
  const clip = callsOf(calls, 'plugin:clipboard-manager|write_text').at(-1).args.text;
  assert.equal(clip, derBase64(o, o.fp.bea));
  assert.doesNotMatch(clip, /[\s-]/);

  // A failing copy shows its text and leaves the confirmation.
  pemFails = true;
  await guide.getByRole('button', { name: 'Copiar certificado para DEHú', exact: true }).click();
  await guide.getByText('certificado no encontrado').waitFor();
  assert.equal(await guide.getByText(copied).count(), 1);
  pemFails = false;

  // A representative's certificate: entering with the company's one.
  await choice.selectOption(o.fp.representante);
  assert.match(
    await steps.nth(0).innerText(),
    /^Abre DEHú y entra con el certificado de representante de la sociedad; el navegador te lo ofrecerá\./,
  );
  await guide.getByRole('button', { name: 'Cerrar', exact: true }).click();

  // 4103 from the panel's guide button: the holder is registered, the certificate is not authorised.
  await rowOf(page, o.fp.carlos).click();
  await panel(page)
    .getByText(/^Este certificado no está entre los autorizados de este titular en DEHú\./)
    .waitFor();
  await panel(page).getByRole('button', { name: 'Guía de alta en DEHú', exact: true }).click();
  await guide.waitFor();
  assert.equal(
    await guide.locator('p.warning').innerText(),
    `${holder('carlos')} ya está dado de alta en DEHú, pero este certificado no está entre los autorizados: añádelo en su ficha (mismos pasos).`,
  );
  assert.equal(await guide.locator('p.warning strong').innerText(), holder('carlos'));
  await guide.getByRole('button', { name: 'Cerrar', exact: true }).click();

  // With the agency's certificate chosen in the settings.
  await ok(o.harness.url, 'dehu_gestoria_set', { fingerprints: [o.fp.ana] });
  await panel(page).getByRole('button', { name: 'Guía de alta en DEHú', exact: true }).click();
  await guide.getByRole('button', { name: 'Copiar certificado de la gestoría', exact: true }).waitFor();
  assert.match(
    await steps.nth(2).innerText(),
    /^En el apartado «Certificado» pon un alias, por ejemplo Velmoranquist, y pega el certificado de la gestoría\. Así se consulta con él y no hace falta el certificado del cliente\. Si ya hay uno, añádelo como 2º certificado\./,
  );
  await guide.getByRole('button', { name: 'Copiar certificado de la gestoría', exact: true }).click();
  await guide.getByText(`Certificado de ${holder('ana')} copiado.`, { exact: false }).waitFor();
  assert.equal(callsOf(calls, 'plugin:clipboard-manager|write_text').at(-1).args.text, derBase64(o, o.fp.ana));
  await guide.getByRole('button', { name: 'o copiar el certificado del propio titular', exact: true }).click();
  await guide.getByText(`Certificado de ${holder('carlos')} copiado.`, { exact: false }).waitFor();
  assert.equal(callsOf(calls, 'plugin:clipboard-manager|write_text').at(-1).args.text, derBase64(o, o.fp.carlos));
  assert.match(
    await guide.innerText(),
    /El certificado autorizado vale para cualquier programa que lo tenga; se puede dar de baja desde la misma ficha en DEHú\./,
  );
  await page.keyboard.press('Escape');
  await ok(o.harness.url, 'dehu_gestoria_set', { fingerprints: [] });
  await ok(o.harness.url, 'meta_set_dehu', { fingerprints: [o.fp.carlos, o.fp.bea], enabled: false });
  await mock.reset();
  await page.close();
});

test('with the vault open: adding into it too, removing with a copy first, removing from the vault', async () => {
  const o = await officeB();
  await ok(o.harness.url, 'vault_upload', { fingerprint: o.fp.sello });
  await ok(o.harness.url, 'cert_delete', {
    fingerprint: o.fp.sello,
    fromSystem: true,
    fromVault: false,
    backupToVault: false,
  });
  const gate = held();
  const { page, calls } = await openPage(o, '/', {
    'plugin:dialog|open': okReply(fixture('modern.p12')),
    cert_delete: (args, route) => gate.reply(args, route).then(() => undefined),
  });
  await table(page).waitFor();

  // Adding: the box is ticked while the vault is open.
  await page.getByRole('button', { name: 'Añadir certificado…', exact: true }).click();
  const add = dialog(page, 'Añadir un certificado a este equipo');
  const box = add.getByLabel('Guardarlo también en la bóveda de la organización');
  assert.equal(await box.isChecked(), true);
  await add.getByRole('button', { name: 'Elegir fichero…', exact: true }).click();
  await add.getByText('modern.p12', { exact: true }).waitFor();
  await add.getByLabel('Contraseña del fichero').fill(P12_PASSWORD);
  await add.getByRole('button', { name: 'Instalar', exact: true }).click();
  const rsa = fingerprint(readFileSync(fixture('rsa-persona.der')));
  await panel(page).getByRole('heading', { name: 'RUIZ LOPEZ ANA' }).waitFor();
  assert.equal(callsOf(calls, 'cert_import_file').at(-1).args.toVault, true);
  await panel(page).getByRole('button', { name: 'Cerrar', exact: true }).click();
  await panel(page).waitFor({ state: 'detached' });
  assert.equal((await cellTexts(rowOf(page, rsa))).at(-2), 'Windows (usuario) · en bóveda');

  // Three rows: one here and in the vault, one only here, one only in the vault.
  for (const f of [o.fp.luis, o.fp.ana, o.fp.sello]) await tick(page, f).check();
  await selectionBar(page).getByRole('button', { name: 'Quitar…', exact: true }).click();
  const d = dialog(page, 'Quitar 3 certificados');
  await d.waitFor();
  assert.equal(
    await d.locator('label.check', { hasText: 'Quitar de este equipo' }).innerText(),
    'Quitar de este equipo (2 de 3)',
  );
  assert.equal(
    await d.locator('label.check', { hasText: 'Quitar de la bóveda' }).innerText(),
    'Quitar de la bóveda de la organización (2 de 3)',
  );
  const fromVault = d.getByRole('checkbox', { name: /Quitar de la bóveda de la organización/ });
  assert.equal(await fromVault.isChecked(), false);
  assert.equal(await fromVault.isDisabled(), false);
  assert.equal(
    await d.locator('.warning p').innerText(),
    'Atención: este certificado no está en la bóveda. Si lo quitas del equipo y no tienes otra copia del fichero, no se podrá recuperar.',
  );
  await fromVault.check();
  await d.getByText('Lo que se quita de la bóveda queda en su historial, así que se puede recuperar.').waitFor();
  await fromVault.uncheck();
  await d.getByLabel('Guardar una copia en la bóveda antes de quitarlo').check();

  const base = (await listRows(o))
    .filter((r) => [o.fp.luis, o.fp.ana, o.fp.sello].includes(r.fingerprint))
    .map((r) => r.fingerprint);
  const expectedCalls = base.filter((f) => f !== o.fp.sello);
  let arrived = gate.next();
  await d.getByRole('button', { name: 'Quitar', exact: true }).click();
  for (let i = 0; i < expectedCalls.length; i += 1) {
    await arrived;
    const shownIndex = base.indexOf(expectedCalls[i]) + 1;
    await d.getByRole('button', { name: `Quitando ${shownIndex} de 3…`, exact: true }).waitFor();
    if (i + 1 < expectedCalls.length) arrived = gate.next();
    gate.release();
  }
  await until(async () => (await page.getByRole('dialog').count()) === 0, { what: 'the dialog to close' });
  assert.deepEqual(
    callsOf(calls, 'cert_delete').map((c) => c.args),
    expectedCalls.map((f) => ({ fingerprint: f, fromSystem: true, fromVault: false, backupToVault: f === o.fp.ana })),
  );
  const after = await listRows(o);
  for (const f of [o.fp.luis, o.fp.ana]) {
    const r = after.find((x) => x.fingerprint === f);
    assert.deepEqual([r.on_this_machine, r.in_vault], [false, true], 'kept in the vault only');
  }
  await until(async () => (await cellTexts(rowOf(page, o.fp.ana))).at(-1) === 'No instalado aquí', {
    what: 'the rows to show it',
  });
  // The panel of one kept only in the vault: no line without its value (the
  // vault keeps neither the start date nor the serial number).
  await rowOf(page, o.fp.ana).locator('.row-open').click();
  const data = await panel(page)
    .locator('dl.pairs')
    .first()
    .evaluate((dl) =>
      [...dl.querySelectorAll('dt')].map((dt) => [dt.innerText, dt.nextElementSibling.innerText.trim()]),
    );
  assert.deepEqual(
    data.filter(([, value]) => value === ''),
    [],
  );
  assert.deepEqual(
    data.map(([name]) => name).filter((name) => ['Válido desde', 'Nº de serie'].includes(name)),
    [],
  );
  await panel(page).getByRole('button', { name: 'Cerrar', exact: true }).click();

  // From the vault, through the panel's link: the vault box ticked, this computer's disabled.
  await selectionBar(page).getByRole('button', { name: 'Deseleccionar', exact: true }).click();
  await rowOf(page, o.fp.sello).click();
  await panel(page).getByRole('button', { name: 'Quitar este certificado…', exact: true }).click();
  const one = dialog(page, 'Quitar este certificado');
  await one.waitFor();
  assert.equal(await one.getByRole('checkbox', { name: /Quitar de este equipo/ }).isDisabled(), true);
  assert.equal(await one.getByRole('checkbox', { name: /Quitar de la bóveda/ }).isChecked(), true);
  arrived = gate.next();
  await one.getByRole('button', { name: 'Quitar', exact: true }).click();
  await arrived;
  await one.getByRole('button', { name: 'Quitando…', exact: true }).waitFor();
  gate.release();
  await until(async () => (await rowOf(page, o.fp.sello).count()) === 0, { what: 'the row to go' });
  assert.equal(await panel(page).count(), 0, 'the panel of a removed certificate closes');
  assert.deepEqual(callsOf(calls, 'cert_delete').at(-1).args, {
    fingerprint: o.fp.sello,
    fromSystem: false,
    fromVault: true,
    backupToVault: false,
  });

  // With the vault open the bar leads with the vault's two runs.
  await tick(page, o.fp.luis).check();
  await tick(page, o.fp.ana).check();
  await tick(page, o.fp.carlos).check();
  const bar = selectionBar(page);
  assert.deepEqual((await bar.getByRole('button').allTextContents()).slice(0, 2), [
    'Guardar en la bóveda',
    'Instalar en este equipo',
  ]);
  await bar.getByRole('button', { name: 'Instalar en este equipo', exact: true }).click();
  await page.getByText('Instalados en este equipo: 2 certificados.').waitFor();
  assert.deepEqual(
    new Set(callsOf(calls, 'vault_install').map((c) => c.args.fingerprint)),
    new Set([o.fp.luis, o.fp.ana]),
  );
  await bar.getByRole('button', { name: 'Guardar en la bóveda', exact: true }).click();
  await page.getByText('Guardados en la bóveda: 3 certificados.').waitFor();
  const inVault = (await listRows(o)).filter((r) => [o.fp.luis, o.fp.ana, o.fp.carlos].includes(r.fingerprint));
  assert.ok(inVault.every((r) => r.on_this_machine && r.in_vault));
  await page.close();
});

// ---- Office C: the automatic DEHú pass of each visit ------------------------------

test('the automatic pass on opening: one forced check of the watched holders, the news and the downloads notices', async () => {
  const o = await office({
    made: [
      { name: 'pilar', spec: person('PRIETO LEON PILAR', '13131313V', 'PILAR', 'PRIETO LEON', 200) },
      { name: 'quique', spec: person('QUINTANA SOLER ENRIQUE', '14141414K', 'ENRIQUE', 'QUINTANA SOLER', 210) },
      { name: 'rosa', spec: person('RAMOS VIDAL ROSA', '15151515W', 'ROSA', 'RAMOS VIDAL', 220) },
      { name: 'quieto', spec: person('SOTO ARIAS TOMAS', '16161616A', 'TOMAS', 'SOTO ARIAS', 230) },
    ],
    settings: { notify_on_startup: false, org_asked: true, onboarding_done: true },
  });
  const notification = (id, days) => ({
    identificador: id,
    tipoEnvio: '2',
    concepto: 'Requerimiento',
    organismoEmisor: 'Agencia Tributaria',
    fechaPuestaDisposicion: isoDaysAgo(days),
  });
  await ok(o.harness.url, 'meta_set_dehu', {
    fingerprints: [o.fp.pilar, o.fp.quique, o.fp.rosa],
    enabled: true,
  });
  await ok(o.harness.url, 'meta_save', {
    meta: {
      fingerprint: o.fp.pilar,
      alias: 'Pilar (Talleres)',
      issued_by: '',
      owner: '',
      notes: '',
      tags: [],
      client: '',
      dehu_enabled: true,
      updated_at: 0,
      updated_by: '',
    },
  });
  await ok(o.harness.url, 'dehu_client_save', {
    nif: 'B76543210',
    nombre: 'Cliente Sin Certificado SL',
    entidad: true,
    enabled: true,
  });
  // Before this visit: one notification for Pilar; Rosa refused for registration just now.
  await mock.script([
    { fingerprint: o.fp.pilar, tipoEnvio: '2', reply: { localiza: { total: null, items: [notification('N-1', 3)] } } },
    { fingerprint: o.fp.rosa, reply: { rejected: { codigo: '4102', descripcion: 'El titular no está dado de alta' } } },
  ]);
  await ok(o.harness.url, 'dehu_check', { fingerprints: [o.fp.pilar, o.fp.rosa], force: false });
  // Now the service has a second one for Pilar.
  await mock.script([
    {
      fingerprint: o.fp.pilar,
      tipoEnvio: '2',
      reply: { localiza: { total: null, items: [notification('N-1', 3), notification('N-2', 1)] } },
    },
  ]);
  const order = (await listRows(o)).map((r) => r.fingerprint);

  // The downloads command is not served by the core yet: answered here.
  const { page, calls } = await openPage(o, '/', {
    dehu_realizadas_auto: okReply({ searched: 3, new_items: 2, downloaded: 2 }),
  });
  await until(() => notices(calls).length === 2, { what: 'both notices' });
  const forced = () => callsOf(calls, 'dehu_check').filter((c) => c.args.force === true);
  assert.equal(forced().length, 1);
  assert.deepEqual(forced()[0].args.fingerprints, [
    ...order.filter((f) => f === o.fp.pilar || f === o.fp.quique),
    'NIF:B76543210',
  ]);
  assert.equal(callsOf(calls, 'dehu_realizadas_auto').length, 1);
  assert.deepEqual(
    new Set(notices(calls).map((n) => JSON.stringify(n))),
    new Set([
      JSON.stringify({ body: '2 documentos nuevos descargados', title: 'Documentos de DEHú' }),
      JSON.stringify({ body: 'Pilar (Talleres)', title: 'Nueva notificación en DEHú' }),
    ]),
  );
  // Right after loading, the permission is "default": the notification module's
  // check decides and no request is made, for either notice.
  assert.equal(callsOf(calls, 'plugin:notification|request_permission').length, 0);
  assert.ok(callsOf(calls, 'plugin:notification|is_permission_granted').length >= 2);
  await until(async () => (await rowOf(page, o.fp.pilar).locator('.dehu-cell').innerText()) === '2 pendientes', {
    what: 'the reload after the check',
  });
  assert.match(await rowOf(page, o.fp.rosa).locator('.dehu-cell').innerText(), /alta pendiente/);

  // Leaving and coming back is a new visit: a new pass.
  await page.getByRole('navigation').getByRole('link', { name: 'Acerca de', exact: true }).click();
  await page.locator('main h1').filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  await page.getByRole('navigation').getByRole('link', { name: 'Certificados', exact: true }).click();
  await until(() => forced().length === 2, { what: 'the second pass' });
  assert.ok(!forced()[1].args.fingerprints.includes(o.fp.rosa), 'refused moments ago: still in back-off');

  // Eight days after the refusal the holder is queried again.
  const eightDaysAgo = Math.floor(Date.now() / 1000) - 8 * 86400;
  const db = path.join(o.scratch.env.XDG_DATA_HOME, APP_ID, 'velmoranquist.sqlite');
  run('sqlite3', [
    db,
    `.timeout 5000`,
    `UPDATE dehu_status SET checked_at = ${eightDaysAgo} WHERE fingerprint = '${o.fp.rosa}';`,
  ]);
  await page.getByRole('navigation').getByRole('link', { name: 'Acerca de', exact: true }).click();
  await page.locator('main h1').filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  await page.getByRole('navigation').getByRole('link', { name: 'Certificados', exact: true }).click();
  await until(() => forced().length === 3, { what: 'the third pass' });
  assert.ok(forced()[2].args.fingerprints.includes(o.fp.rosa));
  await mock.reset();
  await page.close();
});

// ---- Office D: two thousand certificates ---------------------------------------------

// An office's long list at a laptop's size: opening and closing a panel
// (by a click, by Enter, by Escape, by its «✕») keeps the row where it was on
// the screen and the focus on it; after «Quitar» the focus is on the next
// row. Ctrl+F goes to the search field; the whole heading cell sorts.
test('the panel keeps the row in view and the focus on it, Escape closes it, Ctrl+F searches, the heading cell sorts', async () => {
  const names = ['ECHEVARRÍA', 'VILLALOBOS', 'ARMENDÁRIZ', 'BARRIONUEVO', 'CASTELLANOS', 'ALCÁNTARA'];
  const made = Array.from({ length: 30 }, (_, i) => {
    const sn = `${names[i % 6]} ${names[(i + 2) % 6]} DE LA ${names[(i + 4) % 6]}`;
    const nif = `${String(20000000 + i)}T`;
    return { name: `p${i}`, spec: person(`${sn} MAXIMILIANO ${i}`, nif, `MAXIMILIANO ${i}`, sn, 40 + i * 10) };
  });
  const o = await office({ made, settings: { org_asked: true } });
  const own = await browser.newPage({ viewport: { width: 1280, height: 720 }, timezoneId: TZ, locale: 'es-ES' });
  const { page, errors } = await openPage(o, '/', {}, { page: own });
  await rowOf(page, o.fp.p29).waitFor({ state: 'attached' });
  const order = await shownFingerprints(page);
  assert.equal(order[0], o.fp.p0, 'sorted by expiry');

  const top = (f) => rowOf(page, f).evaluate((tr) => Math.round(tr.getBoundingClientRect().top));
  const focusedRow = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return el?.matches('button.row-open') ? el.closest('tr').dataset.fingerprint : `${el?.tagName} ${el?.className}`;
    });
  // The row stays at `want` (give or take 2 px) once the table has settled, with the focus on it.
  async function staysAt(f, want, what) {
    await until(async () => Math.abs((await top(f)) - want) <= 2 && (await focusedRow()) === f, {
      what: `${what}: the row at ${want} (now ${await top(f)}), the focus on it (now ${await focusedRow()})`,
    });
  }

  // A row in the middle of the view, far down the list.
  const f = o.fp.p12;
  await rowOf(page, f).evaluate((tr) => window.scrollBy(0, tr.getBoundingClientRect().top - 300));
  const at = await top(f);
  assert.ok(Math.abs(at - 300) <= 2, `scrolled to the row (${at})`);
  await rowOf(page, f).locator('td').nth(2).click();
  await panel(page).waitFor();
  await staysAt(f, at, 'opened by a click');
  await page.keyboard.press('Escape');
  await panel(page).waitFor({ state: 'detached' });
  await staysAt(f, at, 'closed by Escape');
  await page.keyboard.press('Enter');
  await panel(page).waitFor();
  await staysAt(f, at, 'opened by Enter');
  await panel(page).getByRole('button', { name: 'Cerrar', exact: true }).click();
  await panel(page).waitFor({ state: 'detached' });
  await staysAt(f, at, 'closed by its ✕');

  // «Quitar» from the panel: the next row takes the removed one's place and the focus.
  await rowOf(page, f).locator('td').nth(2).click();
  await panel(page).getByRole('button', { name: 'Quitar este certificado…', exact: true }).click();
  const remove = page.getByRole('dialog');
  await remove.waitFor();
  // A dialog opens on its first field, not on its «✕».
  assert.equal(
    await page.evaluate(() => document.activeElement.closest('label')?.innerText.trim()),
    'Quitar de este equipo (1 de 1)',
  );
  await remove.getByRole('button', { name: 'Quitar', exact: true }).click();
  await remove.waitFor({ state: 'hidden' });
  await rowOf(page, f).waitFor({ state: 'detached' });
  const next = order[order.indexOf(f) + 1];
  await staysAt(next, at, 'after «Quitar»');

  // Ctrl+F goes to the page's search field, wherever the focus was.
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.matches('input.search[type="search"]')), true);

  // A click anywhere in a heading's cell sorts, its corner too, not only on its word.
  await page.evaluate(() => window.scrollTo(0, 0));
  const holderHead = page.locator('.cert-table thead th', { hasText: 'Titular' });
  const box = await holderHead.boundingBox();
  assert.ok(box.width > 150, `the holder's heading is wide (${box.width} px)`);
  await holderHead.click({ position: { x: box.width - 4, y: box.height - 3 } });
  await until(async () => (await holderHead.getAttribute('aria-sort')) === 'ascending', { what: 'sorted by holder' });

  // The user scrolls while the row is being held (the frame after the click):
  // the hold ends there, and nothing fails.
  const g = (await shownFingerprints(page))[15];
  await rowOf(page, g).evaluate((tr) => window.scrollBy(0, tr.getBoundingClientRect().top - 300));
  await rowOf(page, g)
    .locator('td')
    .nth(2)
    .evaluate(
      (td) =>
        new Promise((resolve) => {
          td.click();
          requestAnimationFrame(() => resolve(window.scrollBy(0, 120)));
        }),
    );
  await panel(page).waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(errors, [], 'a scroll of the user during the hold');
  await page.close();
});

// A long list is drawn a window at a time: opening the panel narrows the
// table and closing it widens it again, and its lines are measured anew
// without an error of the page's own (each would be queued as a report).
test('a windowed list narrowed and widened by the panel measures its lines anew without a script error', async () => {
  const specs = manyHolders(200).map(({ sn, gn, nif, endDays }) => person(`${sn} ${gn}`, nif, gn, sn, endDays));
  const o = await office({ settings: { org_asked: true, onboarding_done: true } });
  const fps = batch(o.userStore, specs);
  const { page, calls, errors } = await openPage(o, '/');
  await rowOf(page, fps[0]).waitFor();
  const drawn = () => page.locator('tr.cert-row').count();
  assert.ok((await drawn()) < 200, `a window of the 200 lines is drawn (${await drawn()})`);
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (let i = 0; i < 3; i++) {
    await rowOf(page, fps[i]).locator('td').nth(2).click();
    await panel(page).waitFor();
    await frames();
    await page.keyboard.press('Escape');
    await panel(page).waitFor({ state: 'detached' });
    await frames();
  }
  await frames();
  assert.deepEqual(errors, []);
  assert.deepEqual(
    callsOf(calls, 'telemetry_report').map((c) => c.args.message),
    [],
  );
  await page.close();
});

test('2,000 certificates: time to the first drawn table and per keystroke of the search (reported, not asserted)', async () => {
  const specs = manyHolders(2000).map(({ sn, gn, nif, endDays }) => person(`${sn} ${gn}`, nif, gn, sn, endDays));
  const o = await office({ settings: { org_asked: true, onboarding_done: true } });
  batch(o.userStore, specs);

  const page = await browser.newPage({ viewport: { width: 1920, height: 1000 }, timezoneId: TZ, locale: 'es-ES' });
  // Marks in the page's own clock: when each reply of the reload arrives; when
  // the table first holds its first lines, and the frame after.
  await page.addInitScript(() => {
    const marks = (window.__marks = {});
    const plain = window.fetch.bind(window);
    window.fetch = async (url, init) => {
      const cmd = typeof init?.body === 'string' ? JSON.parse(init.body).cmd : null;
      const sent = performance.now();
      const r = await plain(url, init);
      const text = await r.text();
      if (cmd && !marks[cmd]) marks[cmd] = { sent, arrived: performance.now() };
      return new Response(text, { status: r.status, headers: r.headers });
    };
    new MutationObserver((_, observer) => {
      const n = document.querySelectorAll('tr.cert-row').length;
      if (n === 0) return;
      observer.disconnect();
      marks.first = performance.now();
      marks.firstRows = n;
      requestAnimationFrame(() => requestAnimationFrame(() => (marks.firstDrawn = performance.now())));
    }).observe(document, { subtree: true, childList: true });
  });
  await page.route('**/__invoke', async (r) => {
    const body = r.request().postDataJSON();
    const reply = shellReplies[body.cmd];
    if (reply) return r.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) });
    return r.continue();
  });
  await page.goto(new URL('/', o.harness.url).href);
  // The figures are read once the first rows are drawn and the reload's last
  // reply is in (on a slow machine it can come after the drawing).
  await page.waitForFunction(() => window.__marks.firstDrawn !== undefined && window.__marks.clients_list, null, {
    timeout: 120000,
  });
  const m = await page.evaluate(() => window.__marks);
  assert.equal(await headCounts(page), '2000 de 2000');

  // The table draws the lines around the view: scrolled through from top to
  // bottom it shows every one of the 2,000 rows, each once, in the sorted
  // order (by expiry; equal expiries in the list's order).
  const byExpiry = (await listRows(o))
    .map((r, i) => ({ f: r.fingerprint, ts: r.info.not_after_ts, i }))
    .sort((a, b) => a.ts - b.ts || a.i - b.i)
    .map((r) => r.f);
  const drawn = await within(
    page.evaluate(async () => {
      const seen = [];
      const have = new Set();
      // The next drawn frame, or a quarter of a second if the test browser
      // draws none: a headless Chromium on two busy processors has been seen
      // to stop drawing a page for good while its scripts keep running. The
      // scroll event is sent by hand as well, so the table follows the scroll
      // either way; the rows are read from the page, not from the screen.
      const frame = () =>
        Promise.race([
          new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
          new Promise((r) => setTimeout(r, 250)),
        ]);
      const trace = [];
      window.scrollTo(0, 0);
      for (let step = 0; ; step++) {
        await frame();
        for (const tr of document.querySelectorAll('tr.cert-row')) {
          if (have.has(tr.dataset.fingerprint)) continue;
          have.add(tr.dataset.fingerprint);
          seen.push(tr.dataset.fingerprint);
        }
        const at = { y: window.scrollY, view: window.innerHeight, height: document.documentElement.scrollHeight };
        trace.push({ ...at, rows: document.querySelectorAll('tr.cert-row').length, seen: seen.length });
        if (at.y + at.view >= at.height - 1) break;
        if (step === 1000) return { seen, stuck: trace.slice(-12) };
        window.scrollBy(0, window.innerHeight * 0.8);
        window.dispatchEvent(new Event('scroll'));
      }
      const inPage = document.querySelectorAll('tr.cert-row').length;
      window.scrollTo(0, 0);
      window.dispatchEvent(new Event('scroll'));
      await frame();
      return { seen, inPage };
    }),
    { timeout: 120000, what: 'the scroll through the table' },
  );
  assert.equal(drawn.stuck, undefined, `the scroll through the table ends: ${JSON.stringify(drawn.stuck)}`);
  assert.equal(drawn.seen.length, 2000);
  assert.deepEqual(drawn.seen, byExpiry);
  assert.ok(drawn.inPage < 200, `only the lines around the view are in the page (${drawn.inPage})`);

  // One keystroke: the input event, the page's update, style and layout; the
  // next drawn frame; and how many of the matching rows that frame drew.
  const keystroke = (text) =>
    page.evaluate(async (t) => {
      const input = document.querySelector('input.search');
      const count = () => document.querySelectorAll('tr.cert-row').length;
      const start = performance.now();
      input.value = t;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 0));
      void document.body.offsetHeight;
      const laidOut = performance.now();
      // The next drawn frame (at most a second: see the scroll pass above).
      await Promise.race([
        new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
        new Promise((r) => setTimeout(r, 1000)),
      ]);
      const frame = performance.now();
      const expected = Number(document.querySelector('[data-testid=head-counts]').textContent.split(' ')[0]);
      return { text: t, update: laidOut - start, frame: frame - start, drawn: count(), rows: expected };
    }, text);
  const typed = [];
  for (const t of ['m', 'ma', 'mar', 'mart', 'marti', 'martin', 'martine', 'martinez']) typed.push(await keystroke(t));
  for (const t of ['martin', 'mar', 'm', '']) typed.push(await keystroke(t));
  assert.equal(typed.at(-1).rows, 2000);
  for (const k of typed) assert.ok(k.drawn > 0 && k.drawn <= k.rows, `"${k.text}": ${k.drawn} of ${k.rows} rows drawn`);
  assert.ok(typed.find((k) => k.text === 'martinez').rows > 0);

  // The same browser at the same moment, as a yardstick: a plain table of
  // 2,000 rows of 12 cells put in by innerHTML and laid out.
  const yardstick = await page.evaluate(() => {
    const t = document.createElement('table');
    document.body.append(t);
    const start = performance.now();
    let html = '';
    for (let i = 0; i < 2000; i++) html += `<tr>${'<td><span>celda</span><div>x</div></td>'.repeat(12)}</tr>`;
    t.innerHTML = html;
    void document.body.offsetHeight;
    const took = performance.now() - start;
    t.remove();
    return took;
  });

  const ms = (v) => `${v.toFixed(1)} ms`;
  const list = m.certificates_list;
  const lines = [
    '2,000 certificates (figures, not limits; goal: under 300 ms to render, under 50 ms per keystroke):',
    `  yardstick, the same browser now: a plain 2,000 × 12 table by innerHTML and its layout: ${ms(yardstick)}`,
    `  certificates_list in the core and over the bridge: ${ms(list.arrived - list.sent)}`,
    `  first render: list reply → first ${m.firstRows} rows in the table ${ms(m.first - list.arrived)}, drawn ${ms(m.firstDrawn - list.arrived)}`,
    `  (the reload's last reply, clients_list, arrived ${ms(m.clients_list.arrived - list.arrived)} after the list)`,
    ...typed.map(
      (k) =>
        `  keystroke "${k.text}" → ${k.rows} rows (${k.drawn} drawn): update and layout ${ms(k.update)}, next frame ${ms(k.frame)}`,
    ),
    `  slowest keystroke: update and layout ${ms(Math.max(...typed.map((k) => k.update)))}, next frame ${ms(Math.max(...typed.map((k) => k.frame)))}`,
    `  in yardsticks (this machine's speed taken out): first rows drawn ${((m.firstDrawn - list.arrived) / yardstick).toFixed(2)}, slowest keystroke to its next frame ${(Math.max(...typed.map((k) => k.frame)) / yardstick).toFixed(2)}`,
  ];
  console.log(lines.join('\n'));
  await page.close();
});

test('the reload every five minutes while the page is open, and none after leaving it', async () => {
  const o = await officeA();
  const page = await browser.newPage({ viewport: { width: 1920, height: 1000 }, timezoneId: TZ, locale: 'es-ES' });
  await page.clock.install();
  const { calls } = await openPage(o, '/', {}, { page });
  await table(page).waitFor();
  const lists = () => callsOf(calls, 'certificates_list').length;
  await until(() => lists() === 1, { what: 'the first reload' });
  await page.clock.runFor(299_000);
  assert.equal(lists(), 1);
  await page.clock.runFor(2_000);
  await until(() => lists() === 2, { what: 'the five-minute reload' });
  await page.clock.runFor(300_000);
  await until(() => lists() === 3, { what: 'the next one' });
  await page.getByRole('navigation').getByRole('link', { name: 'Acerca de', exact: true }).click();
  await page.locator('main h1').filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  await page.clock.runFor(600_000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(lists(), 3, 'leaving stops the repetition');
  await page.close();
});
