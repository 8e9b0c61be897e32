// The notifications page in headless Chromium through the harness, against
// the DEHú mock program: the core checks the holders of its scratch user
// store and agency clients over HTTPS, and the page shows what it stored.
// The native dialogs are answered in the page's command channel; so are, in
// the tests that say so, the delivery acceptance and the storing of the
// documents folder. The harness records the files it is asked to open.
import { test, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  scratchHome,
  invokeHttp,
  pageSuite,
  okReply,
  until,
  run,
  fingerprint,
  APP_ID,
  sidewaysOf,
} from '../support.mjs';
import { startDehuMock, startHarnessForMock, installHolder, sql, q, xop } from '../dehu_support.mjs';

const DAY = 86400;
const NAMES = { a: 'Ana Álvarez', b: 'Bruno Benítez', c: 'Carla Castro', d: 'Diego Díaz' };

let mock;
let home;
let harness;
let fp;

const suite = pageSuite(async () => {
  mock = await startDehuMock();
  fp = Object.fromEntries(mock.holders.map((h) => [h.name, h.fingerprint]));
  home = scratchHome();
  for (const h of mock.holders) installHolder(home.env, h);
  harness = await startHarnessForMock(home.env, mock, ['--dehu-timeout-ms', '1500']);
  return harness;
});

after(async () => {
  mock?.stop();
  home?.cleanup();
});

beforeEach(async () => {
  await mock.reset();
  // The schema is made by the core on its first command.
  await invokeHttp(harness.url, 'settings_get', {});
  sql(
    home.env,
    `DELETE FROM dehu_status; DELETE FROM dehu_seen; DELETE FROM cert_meta; DELETE FROM dehu_clients;
     DELETE FROM dehu_accesos; DELETE FROM dehu_realizadas; DELETE FROM dehu_downloads;`,
  );
  for (const [name, alias] of Object.entries(NAMES)) {
    sql(
      home.env,
      `INSERT INTO cert_meta (fingerprint, alias, updated_at, updated_by, dehu_enabled)
                   VALUES (${q(fp[name])}, ${q(alias)}, 1, 'prueba', 0);`,
    );
  }
  agency([]);
});

function watch(...names) {
  for (const n of names) sql(home.env, `UPDATE cert_meta SET dehu_enabled = 1 WHERE fingerprint = ${q(fp[n])};`);
}
function agency(names) {
  const settings = {
    warn_days: 60,
    alert_days: 30,
    critical_days: 15,
    sync_folder: '',
    notify_on_startup: true,
    dehu_gestoria_certs: names.map((n) => fp[n]),
  };
  sql(home.env, `INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ${q(JSON.stringify(settings))});`);
}
function addClient(nif, nombre, enabled = 1) {
  sql(
    home.env,
    `INSERT OR REPLACE INTO dehu_clients (nif, nombre, entidad, enabled, deleted, updated_at, updated_by)
                 VALUES (${q(nif)}, ${q(nombre)}, 1, ${enabled}, 0, 1, 'prueba');`,
  );
}

/** An ISO time `days` days before now; a notification is due ten days after it. */
const before_ = (days) => new Date(Date.now() - days * DAY * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
const notif = (id, dueInDays) => ({
  identificador: id,
  codigoOrigen: 'E04921401',
  tipoEnvio: '2',
  concepto: `Asunto ${id}`,
  organismoEmisor: 'Agencia Tributaria',
  organismoEmisorRaiz: 'Ministerio de Hacienda',
  fechaPuestaDisposicion: before_(10 - dueInDays),
});
const comm = (id) => ({
  identificador: id,
  codigoOrigen: 'E04921401',
  tipoEnvio: '1',
  concepto: `Asunto ${id}`,
  organismoEmisor: 'Dirección General de Tráfico',
  fechaPuestaDisposicion: before_(1),
});
const localiza = (items) => ({ localiza: { total: null, items } });
/** The replies to the queries about one NIF, whichever certificate signs them. */
const pendingFor = (nif, notifs, comms = []) => [
  { nif, tipoEnvio: '2', reply: localiza(notifs) },
  { nif, tipoEnvio: '1', reply: localiza(comms) },
];
/** The replies to the queries about one holder, whichever certificate signs them. */
const pending = (name, notifs, comms = []) => pendingFor(mock.holder[name].nif, notifs, comms);

async function check(key) {
  const { body } = await invokeHttp(harness.url, 'dehu_check', { fingerprints: [key], force: true });
  assert.ok(body.ok, JSON.stringify(body));
  return body.value[0];
}

async function openPage(replies = {}) {
  const page = await suite.browser.newPage();
  const calls = [];
  const flight = { now: 0, max: 0 };
  await page.route('**/__invoke', async (route) => {
    const body = route.request().postDataJSON();
    calls.push(body);
    const reply = replies[body.cmd];
    if (reply !== undefined) {
      const envelope = typeof reply === 'function' ? await reply(body.args) : reply;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(envelope) });
    }
    if (body.cmd !== 'dehu_check') return route.continue();
    flight.now += 1;
    flight.max = Math.max(flight.max, flight.now);
    const response = await route.fetch();
    flight.now -= 1;
    return route.fulfill({ response });
  });
  await page.goto(new URL('/notificaciones', harness.url).href);
  await page.getByTestId('notif-summary').waitFor();
  await page.getByText('Leyendo…').waitFor({ state: 'detached' });
  return { page, calls, flight };
}

const texts = (locator) => locator.allInnerTexts();
const itemIds = async (page) => page.getByTestId('notif-item').evaluateAll((rows) => rows.map((r) => r.dataset.id));

/** Ana: due in 4 and 5 days; Bruno: overdue, due today, in 3 days and a communication. */
async function twoHoldersWithItems() {
  watch('a', 'b');
  await mock.script([
    ...pending('a', [notif('A5', 5), notif('A4', 4)]),
    ...pending('b', [notif('B3', 3), notif('BV', -1), notif('B0', 0)], [comm('BC')]),
  ]);
  await check(fp.a);
  await check(fp.b);
}

test('holders in their order, each filter and badge, and the holder picker', async () => {
  await twoHoldersWithItems();
  const { page } = await openPage();

  const holders = page.getByTestId('notif-holder-row');
  await holders.first().waitFor();
  const lines = await texts(holders);
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^Bruno Benítez[\s\S]*\b3\b[\s\S]*\b1\b[\s\S]*vencida/);
  assert.match(lines[1], /^Ana Álvarez[\s\S]*4 d/);
  assert.equal(await page.getByTestId('notif-header-line').innerText(), 'DEHú · 2 vigilados de 4 con NIF');
  assert.match(
    await page.getByTestId('notif-summary').innerText(),
    /6\s+pendientes de comparecer\s+2\s+certificados con pendientes\s+2 \/ 2\s+comprobados/,
  );

  assert.deepEqual(await itemIds(page), ['BV', 'B0', 'B3', 'A4', 'A5', 'BC']);
  assert.deepEqual(await texts(page.getByTestId('notif-badge')), [
    'vencido',
    'hoy',
    '3 d',
    '4 d',
    '5 d',
    'comunicación',
  ]);
  const filter = (name) => page.getByTestId('notif-list').getByRole('button', { name, exact: true });
  await filter('Vencen en 3 días').click();
  assert.deepEqual(await itemIds(page), ['BV', 'B0', 'B3']);
  await filter('Comunicaciones').click();
  assert.deepEqual(await itemIds(page), ['BC']);
  await filter('Notificaciones').click();
  assert.deepEqual(await itemIds(page), ['BV', 'B0', 'B3', 'A4', 'A5']);
  await filter('Archivadas').click();
  assert.equal(await page.getByTestId('notif-empty').innerText(), 'No hay notificaciones archivadas.');
  await filter('Todas').click();

  const picker = page.getByTestId('notif-picker');
  assert.deepEqual(await texts(picker.locator('option')), ['Todos (6)', 'Bruno Benítez (4)', 'Ana Álvarez (2)']);
  await picker.selectOption(fp.a);
  assert.deepEqual(await itemIds(page), ['A4', 'A5']);
  assert.match(await page.getByTestId('notif-list').locator('h2').innerText(), /^Pendientes · Ana Álvarez$/);
  await page.getByRole('button', { name: 'Ver todos', exact: true }).click();
  assert.equal(await itemIds(page).then((l) => l.length), 6);

  // The holders card folds and the page remembers it.
  await page.getByRole('button', { name: /Por titular/ }).click();
  assert.equal(await holders.count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('velmoranquist:notif:holders-open')), '0');
  await page.reload();
  await page.getByTestId('notif-list').waitFor();
  assert.equal(await holders.count(), 0);
  await page.getByRole('button', { name: /Por titular/ }).click();
  await page.close();
});

test('a word of 10,000 characters in an issuing body and a subject breaks in its cell: nothing runs sideways', async () => {
  watch('a');
  const word = 'Expediente' + '0123456789'.repeat(999);
  await mock.script(pending('a', [{ ...notif('LARGO', 5), concepto: word, organismoEmisor: word }, notif('A4', 4)]));
  await check(fp.a);
  const { page } = await openPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const row = page.locator('[data-testid="notif-item"][data-id="LARGO"]');
  await row.waitFor();
  const wide = await page.evaluate(() => {
    const root = document.scrollingElement;
    const list = document.querySelector('[data-testid="notif-list"]').getBoundingClientRect();
    const cells = [...document.querySelectorAll('[data-testid="notif-item"] td')];
    return {
      sideways: root.scrollWidth - root.clientWidth,
      cellsPastTheList: cells.filter((td) => td.getBoundingClientRect().right > list.right + 0.5).length,
    };
  });
  assert.deepEqual(wide, { sideways: 0, cellsPastTheList: 0 });
  // Shown whole, as the service wrote it.
  assert.equal((await row.locator('td').nth(3).innerText()).trim(), word);
  await page.close();
});

test('a holder’s name and a client’s of 10,000 characters break in their cells: nothing runs sideways', async () => {
  watch('a');
  agency(['a']);
  const word = (lead) => lead + '0123456789'.repeat(999);
  sql(home.env, `UPDATE cert_meta SET alias = ${q(word('Titular'))} WHERE fingerprint = ${q(fp.a)};`);
  addClient('B12345678', word('Cliente'));
  await mock.script([...pending('a', [notif('A1', 5)]), ...pendingFor('B12345678', [notif('B1', 4)])]);
  await check(fp.a);
  await check('NIF:B12345678');
  const { page } = await openPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('[data-testid="notif-item"][data-id="B1"]').waitFor();
  assert.deepEqual(await sidewaysOf(page), { sideways: 0, past: [] });
  await page.close();
});

test('registration, error, never-checked and not-watched cards', async () => {
  watch('a', 'c', 'd');
  addClient('X1234567L', 'Cliente Nuevo');
  addClient('Y7654321G', 'Cliente Apagado', 0);
  await mock.script([
    { fingerprint: fp.c, reply: { rejected: { codigo: '4103', descripcion: 'Certificado no autorizado' } } },
    { fingerprint: fp.d, reply: { http: { status: 503, content_type: 'text/html', body: 'caído' } } },
    ...pending('a', []),
  ]);
  await check(fp.a);
  await check(fp.c);
  await check(fp.d);
  const { page } = await openPage();
  assert.equal(await page.getByTestId('notif-header-line').innerText(), 'DEHú · 4 vigilados de 6 con NIF');
  assert.equal(
    await page.getByTestId('notif-empty').innerText(),
    'Nada pendiente de comparecer en los certificados comprobados.',
  );
  const reg = await page.getByTestId('notif-registration').innerText();
  assert.match(reg, /^Pendientes de alta en DEHú \(1\)/);
  assert.match(reg, /Carla Castro\s*· certificado no autorizado en su ficha de DEHú/);
  const problems = await page.getByTestId('notif-problems').innerText();
  assert.match(problems, /Con error en la última comprobación\s+Diego Díaz: /);
  assert.match(problems, /Sin comprobar todavía\s+Cliente Nuevo/);
  const notWatched = await page.getByTestId('notif-not-watched').innerText();
  assert.match(notWatched, /^Sin vigilar \(2\)\s+Bruno Benítez · Cliente Apagado/);
  assert.equal(await page.getByTestId('notif-none-watched').count(), 0);
  await page.close();
});

test('no watched holder: its card, and "Comprobar todos" disabled', async () => {
  const { page } = await openPage();
  assert.match(await page.getByTestId('notif-none-watched').innerText(), /^Ningún certificado vigilado/);
  assert.equal(
    await page
      .getByTestId('notif-none-watched')
      .getByRole('link', { name: 'Ajustes → Notificaciones DEHú' })
      .getAttribute('href'),
    '/ajustes',
  );
  assert.equal(await page.getByRole('button', { name: 'Comprobar todos' }).isDisabled(), true);
  assert.equal(
    await page.getByTestId('notif-empty').innerText(),
    'Todavía no se ha comprobado ningún certificado. Pulsa «Comprobar todos».',
  );
  await page.close();
});

test('"Comprobar todos" checks five holders one after the other through a refusal and a time-out', async () => {
  watch('a', 'b', 'c', 'd');
  agency(['a']);
  addClient('B12345678', 'Cliente Lento');
  await mock.script([
    { nif: 'B12345678', delay_ms: 2500, reply: localiza([]) },
    // Refused whichever certificate signs: the agency's is tried after Bruno's own.
    { nif: mock.holder.b.nif, reply: { rejected: { codigo: '4102', descripcion: 'El titular no está dado de alta' } } },
    ...pending('a', [notif('A1', 6)]),
    ...pending('c', []),
    ...pending('d', [notif('D1', 2)]),
  ]);
  const { page, calls, flight } = await openPage();
  const button = page.getByTestId('notif-summary').getByRole('button');
  await button.click();
  await page.getByRole('button', { name: /^Comprobando [0-4] de 5…$/ }).waitFor();
  await page.getByRole('button', { name: 'Comprobar todos', exact: true }).waitFor({ timeout: 20000 });

  // Targets go in row order: the certificates as listed, then the clients.
  const { body: list } = await invokeHttp(harness.url, 'certificates_list', {});
  const certs = list.value.certificates.map((c) => c.fingerprint).filter((f) => Object.values(fp).includes(f));
  const checks = calls.filter((c) => c.cmd === 'dehu_check').map((c) => c.args);
  assert.deepEqual(
    checks,
    [...certs, 'NIF:B12345678'].map((k) => ({ fingerprints: [k], force: true })),
  );
  assert.equal(flight.max, 1, 'never two checks at once');
  const reg = await page.getByTestId('notif-registration').innerText();
  assert.match(reg, /Bruno Benítez\s*· no está dado de alta/);
  const problems = await page.getByTestId('notif-problems').innerText();
  assert.match(problems, /Cliente Lento: sin conexión con DEHú/);
  assert.match(problems, /se ha agotado el tiempo de espera/);
  assert.deepEqual(await itemIds(page), ['D1', 'A1']);

  // Bruno is left out for a week.
  calls.length = 0;
  await mock.script([...pending('a', [notif('A1', 6)]), ...pending('c', []), ...pending('d', [notif('D1', 2)])]);
  await button.click();
  for (const until = Date.now() + 20000; calls.filter((c) => c.cmd === 'dehu_check').length < 4;) {
    assert.ok(Date.now() < until, JSON.stringify(calls));
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.getByRole('button', { name: 'Comprobar todos', exact: true }).waitFor({ timeout: 20000 });
  const again = calls.filter((c) => c.cmd === 'dehu_check').map((c) => c.args.fingerprints[0]);
  assert.deepEqual(again, [...certs.filter((f) => f !== fp.b), 'NIF:B12345678']);
  await page.close();
});

test('archive and restore one item', async () => {
  await twoHoldersWithItems();
  const { page } = await openPage();
  const row = (id) => page.locator(`[data-testid="notif-item"][data-id="${id}"]`);
  await row('A4').getByRole('button', { name: 'Archivar', exact: true }).click();
  await row('A4').waitFor({ state: 'detached' });
  assert.deepEqual(await itemIds(page), ['BV', 'B0', 'B3', 'A5', 'BC']);
  assert.equal(sql(home.env, 'SELECT COUNT(*) AS n FROM dehu_seen WHERE seen = 1;')[0].n, 1);

  const list = page.getByTestId('notif-list');
  await list.getByRole('button', { name: 'Archivadas (1)', exact: true }).click();
  assert.deepEqual(await itemIds(page), ['A4']);
  await row('A4').getByRole('button', { name: 'Restaurar', exact: true }).click();
  await page.getByText('No hay notificaciones archivadas.').waitFor();
  assert.equal(sql(home.env, 'SELECT COUNT(*) AS n FROM dehu_seen WHERE seen = 1;')[0].n, 0);

  await page.close();
});

test('archive and restore one item back and forth at once', async () => {
  await twoHoldersWithItems();
  const { page } = await openPage();
  const row = (id) => page.locator(`[data-testid="notif-item"][data-id="${id}"]`);
  const list = page.getByTestId('notif-list');
  const filter = (name) => list.getByRole('button', { name, exact: true });
  // Each choice replaces the one before, however quickly they follow.
  for (let round = 0; round < 3; round++) {
    await row('B3').getByRole('button', { name: 'Archivar', exact: true }).click();
    await row('B3').waitFor({ state: 'detached' });
    await filter('Archivadas (1)').click();
    await row('B3').getByRole('button', { name: 'Restaurar', exact: true }).click();
    await page.getByText('No hay notificaciones archivadas.').waitFor();
    await filter('Todas').click();
    await row('B3').waitFor();
  }
  assert.deepEqual(sql(home.env, 'SELECT identificador, seen FROM dehu_seen;'), [{ identificador: 'B3', seen: 0 }]);
  await page.close();
});

test('archiving and restoring every visible item; a holder with everything archived', async () => {
  await twoHoldersWithItems();
  const { page, calls } = await openPage();
  const list = page.getByTestId('notif-list');
  const filter = (name) => list.getByRole('button', { name, exact: true });
  const holders = page.getByTestId('notif-holder-row');
  const archiveCalls = () => calls.filter((c) => c.cmd === 'dehu_archive').map((c) => c.args);

  await page.getByTestId('notif-picker').selectOption(fp.a);
  const archiveAll = list.getByRole('button', { name: 'Archivar todas las visibles', exact: true });
  assert.equal(
    await archiveAll.getAttribute('title'),
    'Marca estas como vistas en Velmoranquist. No toca DEHú: no equivale a comparecer.',
  );
  await archiveAll.click();
  await filter('Archivadas (2)').waitFor();
  assert.deepEqual(archiveCalls(), [
    {
      items: [
        ['A4', fp.a],
        ['A5', fp.a],
      ],
      archived: true,
    },
  ]);
  // Ana has nothing left pending: her line goes last, muted, and still lets the selection go.
  assert.equal(await page.getByTestId('notif-empty').innerText(), 'Ninguna coincide con el filtro.');
  assert.match(await holders.nth(1).innerText(), /^Ana Álvarez[\s\S]*\b0\s+0\s+nada pendiente\s+2\s+Ver todos$/);
  assert.equal(await holders.nth(1).evaluate((tr) => tr.classList.contains('muted')), true);
  await holders.nth(1).getByRole('button', { name: 'Ver todos' }).click();

  await archiveAll.click();
  await filter('Archivadas (6)').waitFor();
  assert.deepEqual(archiveCalls()[1], {
    items: ['BV', 'B0', 'B3', 'BC'].map((id) => [id, fp.b]),
    archived: true,
  });
  assert.equal(await page.getByTestId('notif-empty').innerText(), 'Nada pendiente: las 6 que había están archivadas.');
  assert.match(
    await page.getByTestId('notif-summary').innerText(),
    /^0\s+pendientes de comparecer\s+0\s+certificados con pendientes/,
  );
  assert.deepEqual(await texts(page.getByTestId('notif-picker').locator('option')), [
    'Todos (0)',
    'Ana Álvarez (0)',
    'Bruno Benítez (0)',
  ]);

  await filter('Archivadas (6)').click();
  assert.deepEqual(await itemIds(page), ['BV', 'B0', 'B3', 'A4', 'A5', 'BC']);
  assert.equal(await list.getByRole('button', { name: 'Restaurar', exact: true }).count(), 6);
  assert.equal(await list.getByRole('button', { name: 'Abrir y descargar' }).count(), 0);
  const restoreAll = list.getByRole('button', { name: 'Restaurar todas las visibles', exact: true });
  assert.equal(await restoreAll.getAttribute('title'), 'Devuelve estas a pendientes');
  await restoreAll.click();
  await page.getByText('No hay notificaciones archivadas.').waitFor();
  assert.equal(archiveCalls()[2].archived, false);
  assert.equal(archiveCalls()[2].items.length, 6);
  await filter('Todas').click();
  assert.deepEqual(await itemIds(page), ['BV', 'B0', 'B3', 'A4', 'A5', 'BC']);
  assert.equal(sql(home.env, 'SELECT COUNT(*) AS n FROM dehu_seen WHERE seen = 1;')[0].n, 0);
  await page.close();
});

test('a watched client without certificate is checked, listed and archived like a certificate holder', async () => {
  watch('a');
  agency(['a']);
  addClient('B12345678', 'Gestiones Norte');
  await mock.script([...pending('a', [notif('A6', 6)]), ...pendingFor('B12345678', [notif('N1', 1)])]);
  await check(fp.a);
  await check('NIF:B12345678');
  const { page, calls } = await openPage();
  const lines = await texts(page.getByTestId('notif-holder-row'));
  assert.match(lines[0], /^Gestiones Norte\s+sin certificado en la app[\s\S]*1 d/);
  assert.match(lines[1], /^Ana Álvarez/);
  assert.deepEqual(await itemIds(page), ['N1', 'A6']);
  const n1 = page.locator('[data-testid="notif-item"][data-id="N1"]');
  assert.match(
    await n1.innerText(),
    /^1 d\s+Gestiones Norte\s+sin certificado en la app\s+Agencia Tributaria\s+Ministerio de Hacienda\s+Asunto N1/,
  );
  await page.getByTestId('notif-picker').selectOption('NIF:B12345678');
  assert.deepEqual(await itemIds(page), ['N1']);
  await n1.getByRole('button', { name: 'Archivar', exact: true }).click();
  await n1.waitFor({ state: 'detached' });
  assert.deepEqual(calls.find((c) => c.cmd === 'dehu_archive').args, {
    items: [['N1', 'NIF:B12345678']],
    archived: true,
  });
  assert.deepEqual(sql(home.env, 'SELECT fingerprint FROM dehu_seen;'), [{ fingerprint: 'NIF:B12345678' }]);
  await page.close();
});

test('the registration guide opens for the holder it names; every holder held back leaves nothing to check', async () => {
  watch('b', 'c');
  await mock.script([
    { nif: mock.holder.b.nif, reply: { rejected: { codigo: '4102', descripcion: 'El titular no está dado de alta' } } },
    { nif: mock.holder.c.nif, reply: { rejected: { codigo: '4103', descripcion: 'Certificado no autorizado' } } },
  ]);
  await check(fp.b);
  await check(fp.c);
  const { page } = await openPage();
  assert.equal(await page.getByRole('button', { name: 'Comprobar todos' }).isDisabled(), true);
  const reg = page.getByTestId('notif-registration');
  assert.match(await reg.innerText(), /^Pendientes de alta en DEHú \(2\)/);
  const dialog = page.locator('dialog[open]');
  const chosen = () => dialog.locator('select').evaluate((s) => s.value);

  await reg.getByRole('button', { name: 'Guiar alta' }).nth(1).click();
  await dialog.getByRole('heading', { name: 'Dar de alta en DEHú (Gran Destinatario)' }).waitFor();
  assert.equal(await chosen(), fp.c);
  assert.match(await dialog.innerText(), /Carla Castro/);
  await dialog.getByRole('button', { name: 'Cerrar' }).click();
  await dialog.waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Dar de alta un titular en DEHú…' }).click();
  await dialog.getByRole('heading', { name: 'Dar de alta en DEHú (Gran Destinatario)' }).waitFor();
  assert.equal(await chosen(), fp.b);
  await page.close();
});

test('a failed load shows its text as text and hides the header line and the no-watched card', async () => {
  const { page } = await openPage({ certificates_list: { ok: false, error: 'base de datos: <i>bloqueada</i>' } });
  const error = page.getByTestId('notif-error');
  assert.equal(await error.innerText(), 'base de datos: <i>bloqueada</i>');
  assert.equal(await error.locator('i').count(), 0);
  assert.equal(await page.getByTestId('notif-header-line').count(), 0);
  assert.equal(await page.getByTestId('notif-none-watched').count(), 0);
  assert.equal(
    await page.getByTestId('notif-empty').innerText(),
    'Todavía no se ha comprobado ningún certificado. Pulsa «Comprobar todos».',
  );
  await page.close();
});

test('opening a notification: the warning, the folder, the acceptance and the opened card (stubbed replies)', async () => {
  await twoHoldersWithItems();
  let answer = 'Cancelar';
  const { page, calls } = await openPage({
    'plugin:dialog|message': () => okReply(answer),
    'plugin:dialog|open': okReply('/srv/docs'),
    settings_save: okReply(null),
    dehu_comparecer: okReply({
      documento: '/srv/docs/A4.pdf',
      justificante: '/srv/docs/A4-justificante.pdf',
      nota: 'Sin sello de tiempo',
    }),
    dehu_file_open: okReply(null),
  });
  const open = page
    .locator('[data-testid="notif-item"][data-id="A4"]')
    .getByRole('button', { name: 'Abrir y descargar' });

  await open.click();
  for (const until = Date.now() + 10000; !calls.some((c) => c.cmd === 'plugin:dialog|message');) {
    assert.ok(Date.now() < until, 'no warning shown');
    await new Promise((r) => setTimeout(r, 50));
  }
  const warning = calls.find((c) => c.cmd === 'plugin:dialog|message');
  assert.equal(warning.args.title, 'Comparecer en DEHú');
  assert.equal(warning.args.kind, 'warning');
  assert.deepEqual(warning.args.buttons, { OkCancelCustom: ['Comparecer y descargar', 'Cancelar'] });
  assert.equal(
    warning.args.message,
    'Vas a abrir la notificación «Asunto A4» de Agencia Tributaria para Ana Álvarez.\n\n' +
      'Abrirla es COMPARECER: DEHú la da por notificada en este momento y empiezan a correr los plazos (recursos, requerimientos, pagos…). No se puede deshacer.\n\n' +
      'Se guardarán el documento y el justificante de comparecencia en la carpeta de documentos.',
  );

  answer = 'Comparecer y descargar';
  await open.click();
  const card = page.getByTestId('notif-opened');
  await card.waitFor();
  const count = (cmd) => calls.filter((c) => c.cmd === cmd).length;
  assert.deepEqual(
    ['plugin:dialog|message', 'settings_get', 'plugin:dialog|open', 'dehu_comparecer'].map(count),
    [2, 1, 1, 1],
    'the refused warning sent nothing',
  );
  const picker = calls.find((c) => c.cmd === 'plugin:dialog|open');
  assert.equal(picker.args.options.title, 'Dónde guardar «Asunto A4»');
  assert.equal(picker.args.options.directory, true);
  assert.equal(calls.find((c) => c.cmd === 'settings_save').args.settings.dehu_docs_dir, '/srv/docs');
  assert.deepEqual(calls.find((c) => c.cmd === 'dehu_comparecer').args, {
    clave: fp.a,
    identificador: 'A4',
    confirmo: 'A4',
    carpeta: '/srv/docs',
  });
  assert.match(await card.innerText(), /^Abierta en DEHú y guardada: Ana Álvarez · Asunto A4/);
  assert.match(await card.innerText(), /Sin sello de tiempo/);
  await card.getByRole('button', { name: 'Abrir justificante' }).click();
  await card.getByRole('button', { name: 'Ver en carpeta' }).click();
  for (const until = Date.now() + 10000; calls.filter((c) => c.cmd === 'dehu_file_open').length < 2;) {
    assert.ok(Date.now() < until, 'files not opened');
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(
    calls.filter((c) => c.cmd === 'dehu_file_open').map((c) => c.args),
    [
      { path: '/srv/docs/A4-justificante.pdf', reveal: false },
      { path: '/srv/docs/A4.pdf', reveal: true },
    ],
  );
  await card.getByRole('button', { name: 'Cerrar' }).click();
  assert.equal(await card.count(), 0);
  await page.close();
});

/** The service's answers to an access request: the document, then its receipt. */
const accessRules = [
  {
    operation: 'PeticionAcceso',
    reply: {
      multipart: {
        inner:
          `<documento><nombre>Notificación.pdf</nombre><mimeType>application/pdf</mimeType>${xop('doc')}` +
          '<referenciaPdfAcuse>REF-1</referenciaPdfAcuse><csvResguardo>CSV-1</csvResguardo></documento>' +
          '<fechaEvento>2024-06-01T10:00:00+02:00</fechaEvento>',
        parts: [{ id: 'doc', text: '%PDF-1.4 documento', content_type: 'application/pdf' }],
      },
    },
  },
  {
    operation: 'ConsultaAcusePdf',
    reply: {
      multipart: {
        inner: `<acusePdf><nombreAcuse>acuse.pdf</nombreAcuse>${xop('ac')}</acusePdf>`,
        parts: [{ id: 'ac', text: '%PDF-1.4 justificante', content_type: 'application/pdf' }],
      },
    },
  },
];

test('accepting a notification through the confirmation: the document saved, the item moving to opened', async () => {
  await twoHoldersWithItems();
  const first = path.join(home.home, 'Documentos DEHú');
  const other = path.join(home.home, 'Otra carpeta');
  mkdirSync(first, { recursive: true });
  mkdirSync(other, { recursive: true });
  let folder = first;
  const { page, calls } = await openPage({
    // Every warning is accepted with its own OK button; the picker answers with `folder`.
    'plugin:dialog|message': (args) => okReply(args.buttons.OkCancelCustom[0]),
    'plugin:dialog|open': () => okReply(folder),
  });
  await mock.script(accessRules);
  const row = (id) => page.locator(`[data-testid="notif-item"][data-id="${id}"]`);
  const card = page.getByTestId('notif-opened');

  await row('A4').getByRole('button', { name: 'Abrir y descargar' }).click();
  await card.waitFor();
  assert.match(await card.innerText(), /^Abierta en DEHú y guardada: Ana Álvarez · Asunto A4/);
  assert.equal(await card.locator('p.amber').count(), 0, 'no remark from the service');
  assert.equal(await card.getByRole('button', { name: 'Abrir justificante' }).count(), 1);
  // Accepted at the service with the holder's own certificate, saved, and out of the pending list.
  const access = (await mock.requests()).filter((r) => r.operation === 'PeticionAcceso');
  assert.equal(access.length, 1);
  assert.equal(access[0].children.identificador, 'A4');
  assert.equal(access[0].fingerprint, fp.a);
  const [acceso] = sql(home.env, `SELECT clave, documento, justificante FROM dehu_accesos WHERE identificador = 'A4';`);
  assert.equal(acceso.clave, fp.a);
  assert.equal(path.dirname(acceso.documento), first);
  assert.equal(readFileSync(acceso.documento, 'utf8'), '%PDF-1.4 documento');
  assert.equal(readFileSync(acceso.justificante, 'utf8'), '%PDF-1.4 justificante');
  await row('A4').waitFor({ state: 'detached' });
  assert.deepEqual(await itemIds(page), ['BV', 'B0', 'B3', 'A5', 'BC']);
  assert.match(await page.getByTestId('notif-summary').innerText(), /^5\s+pendientes de comparecer/);
  // The first folder chosen became the documents folder.
  const { body: stored } = await invokeHttp(harness.url, 'settings_get', {});
  assert.equal(stored.value.dehu_docs_dir, first);

  // The card's buttons open the saved files through the program's opener.
  const { body: seenBefore } = await invokeHttp(harness.url, 'harness_opened', {});
  for (const name of ['Abrir documento', 'Abrir justificante', 'Ver en carpeta']) {
    await card.getByRole('button', { name }).click();
  }
  let opened = [];
  for (const until = Date.now() + 10000; opened.length < 3;) {
    assert.ok(Date.now() < until, JSON.stringify(opened));
    await new Promise((r) => setTimeout(r, 50));
    opened = (await invokeHttp(harness.url, 'harness_opened', {})).body.value.slice(seenBefore.value.length);
  }
  assert.deepEqual(opened, [
    { action: 'open', path: acceso.documento },
    { action: 'open', path: acceso.justificante },
    { action: 'reveal', path: acceso.documento },
  ]);
  assert.equal(await page.getByTestId('notif-error').count(), 0);

  // A second opening proposes the documents folder and keeps it when another is chosen.
  folder = other;
  await row('BC').getByRole('button', { name: 'Abrir y descargar' }).click();
  await card.getByText('Bruno Benítez · Asunto BC').waitFor();
  const pickers = calls.filter((c) => c.cmd === 'plugin:dialog|open').map((c) => c.args.options);
  assert.deepEqual(
    pickers.map((o) => [o.title, o.defaultPath]),
    [
      ['Dónde guardar «Asunto A4»', undefined],
      ['Dónde guardar «Asunto BC»', first],
    ],
  );
  const warnings = calls.filter((c) => c.cmd === 'plugin:dialog|message').map((c) => c.args.title);
  assert.deepEqual(warnings, ['Comparecer en DEHú', 'Abrir comunicación']);
  assert.equal(calls.filter((c) => c.cmd === 'settings_save').length, 1);
  const [comunicacion] = sql(home.env, `SELECT tipo, documento FROM dehu_accesos WHERE identificador = 'BC';`);
  assert.equal(comunicacion.tipo, 'comunicacion');
  assert.equal(path.dirname(comunicacion.documento), other);
  assert.ok(existsSync(comunicacion.documento));
  assert.equal((await invokeHttp(harness.url, 'settings_get', {})).body.value.dehu_docs_dir, first);
  await row('BC').waitFor({ state: 'detached' });
  await page.close();
});

test('a refused acceptance shows its text and the item stays (stubbed replies)', async () => {
  await twoHoldersWithItems();
  const { page } = await openPage({
    'plugin:dialog|message': okReply('Abrir y descargar'),
    'plugin:dialog|open': okReply('/srv/docs'),
    settings_save: okReply(null),
    dehu_comparecer: { ok: false, error: 'DEHú ha rechazado la comparecencia: <b>ya no está pendiente</b>' },
  });
  await page
    .locator('[data-testid="notif-item"][data-id="BC"]')
    .getByRole('button', { name: 'Abrir y descargar' })
    .click();
  const error = page.getByTestId('notif-error');
  await error.waitFor();
  assert.equal(await error.innerText(), 'DEHú ha rechazado la comparecencia: <b>ya no está pendiente</b>');
  assert.equal(await error.locator('b').count(), 0, 'a service text is never markup');
  assert.equal(await page.locator('[data-testid="notif-item"][data-id="BC"]').count(), 1);
  await page.close();
});

const SHOTS = path.join(path.dirname(process.env.VQ_PROGRAM ?? ''), 'window-screenshots', 'notifications');
const shot = async (page, name) => {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name), fullPage: true });
};
const badgeText = async (page) => {
  const badge = page.locator('nav .badge');
  return (await badge.count()) ? (await badge.textContent()).trim() : null;
};

test('the service down keeps the 13 known pending items, marked with the last good check, the failure said once', async () => {
  watch('a', 'b', 'c', 'd');
  await mock.script([
    ...pending('a', [notif('A1', 5), notif('A2', 4), notif('A3', 3), notif('A4', 2)], [comm('AC')]),
    ...pending('b', [notif('B1', 6), notif('B2', 1), notif('B3', 7)]),
    ...pending('c', [notif('C1', 8), notif('C2', 9)], [comm('CC')]),
    ...pending('d', [notif('D1', 3), notif('D2', 2)]),
  ]);
  for (const n of ['a', 'b', 'c', 'd']) await check(fp[n]);
  const { page } = await openPage();
  await page.getByTestId('notif-item').first().waitFor();
  assert.equal(await page.getByTestId('notif-item').count(), 13);
  await until(async () => (await badgeText(page)) === '13', { what: 'the badge before' });
  await shot(page, 'notifications-503-before.png');

  // Every holder's check answered by a server's HTML page with 503.
  await mock.reset();
  const html = '<!DOCTYPE html><html><body><h1>503 Service Unavailable</h1></body></html>';
  await mock.script([{ reply: { http: { status: 503, content_type: 'text/html', body: html } } }]);
  await page.getByTestId('notif-summary').getByRole('button', { name: 'Comprobar todos' }).click();
  await page.getByTestId('notif-stale-summary').waitFor();
  await page.getByRole('button', { name: 'Comprobar todos' }).and(page.locator(':enabled')).waitFor();

  assert.equal(await page.getByTestId('notif-item').count(), 13);
  assert.equal(await page.getByTestId('notif-stale').count(), 13);
  assert.match(
    await page.getByTestId('notif-stale').first().innerText(),
    /^según la comprobación del .+; la última falló$/,
  );
  assert.match(await page.getByTestId('notif-summary').innerText(), /^13\s+pendientes de comparecer\s+4\s+/);
  assert.match(
    await page.getByTestId('notif-stale-summary').innerText(),
    /^La última comprobación de 4 titulares falló: se muestran sus pendientes según la última comprobación correcta \(.+\)\.$/,
  );
  const failures = await texts(page.getByTestId('notif-failure'));
  assert.equal(failures.length, 1);
  assert.match(
    failures[0],
    /^Los 4 titulares: sin conexión con DEHú \(no se ha podido conectar con DEHú: HTTP 503 Service Unavailable\)/,
  );
  assert.equal(await page.getByTestId('notif-empty').count(), 0);
  await until(async () => (await badgeText(page)) === '13', { what: 'the badge after' });
  await shot(page, 'notifications-503-after.png');
  await page.close();
});

/** A self-signed certificate with its key in the scratch user store, for this subject; its fingerprint. */
function installMade(subject, work) {
  const f = (n) => path.join(work, n);
  mkdirSync(work, { recursive: true });
  run(
    'openssl',
    ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('k.pem'), '-out', f('c.pem')].concat([
      '-days',
      '400',
      '-subj',
      subject,
      '-addext',
      'basicConstraints=critical,CA:FALSE',
    ]),
  );
  run('openssl', ['x509', '-in', f('c.pem'), '-outform', 'DER', '-out', f('c.der')]);
  run('openssl', ['pkcs8', '-topk8', '-nocrypt', '-in', f('k.pem'), '-outform', 'DER', '-out', f('k.der')]);
  const der = readFileSync(f('c.der'));
  const made = fingerprint(der);
  const store = path.join(home.env.XDG_DATA_HOME, `${APP_ID}.certstore`);
  writeFileSync(path.join(store, `${made}.der`), der, { mode: 0o600 });
  writeFileSync(path.join(store, `${made}.key`), readFileSync(f('k.der')), { mode: 0o600 });
  return made;
}

test('each notification once: a company read with three representatives and a renewed person', async () => {
  // Scripted first: the mock's control connection is not left idle while the keys are made.
  await mock.script([
    { nif: 'B12345678', tipoEnvio: '2', reply: localiza([notif('S-1', 4), notif('S-2', 6), notif('S-3', 8)]) },
    { nif: 'B12345678', tipoEnvio: '1', reply: localiza([]) },
    { nif: '55555555K', tipoEnvio: '2', reply: localiza([notif('P-1', 3)]) },
    { nif: '55555555K', tipoEnvio: '1', reply: localiza([comm('P-2')]) },
  ]);
  const work = path.join(home.home, 'hechos');
  const company = 'CONSTRUCCIONES Y REFORMAS DEL NORTE SOCIEDAD LIMITADA';
  const made = [1, 2, 3].map((i) =>
    installMade(
      `/C=ES/O=${company}/organizationIdentifier=VATES-B12345678/serialNumber=IDCES-0000000${i}T` +
        `/GN=REP${i}/SN=PRUEBA/CN=PRUEBA REP${i} - 0000000${i}T (R: B12345678)`,
      path.join(work, `rep${i}`),
    ),
  );
  for (const i of [1, 2])
    made.push(
      installMade(
        '/C=ES/serialNumber=IDCES-55555555K/GN=LUISA/SN=MORAL/CN=MORAL LUISA - 55555555K',
        path.join(work, `p${i}`),
      ),
    );
  const store = path.join(home.env.XDG_DATA_HOME, `${APP_ID}.certstore`);
  try {
    for (const f of made)
      sql(
        home.env,
        `INSERT INTO cert_meta (fingerprint, updated_at, updated_by, dehu_enabled) VALUES (${q(f)}, 1, 'prueba', 1);`,
      );
    for (const f of made) assert.equal((await check(f)).error, null);
    const { page } = await openPage();
    await page.getByTestId('notif-item').first().waitFor();
    await shot(page, 'notifications-una-vez.png');
    assert.deepEqual((await itemIds(page)).sort(), ['P-1', 'P-2', 'S-1', 'S-2', 'S-3']);
    const holders = await texts(page.getByTestId('notif-holder-row'));
    assert.equal(holders.length, 2);
    assert.match(holders.find((h) => h.startsWith(company)) ?? '', /\b3\b/);
    assert.match(await page.getByTestId('notif-holders').innerText(), /2 titulares · 2 con pendientes · 5 pendientes/);
    assert.match(await page.getByTestId('notif-summary').innerText(), /^5\s+pendientes de comparecer\s+2\s+/);
    assert.deepEqual(await texts(page.getByTestId('notif-picker').locator('option')).then((o) => o.length), 3);
    await until(async () => (await badgeText(page)) === '5', { what: 'the badge' });
    // Archived through one representative's row, it is archived for the company.
    await page.locator('tr[data-id="S-1"]').getByRole('button', { name: 'Archivar', exact: true }).click();
    await until(async () => (await itemIds(page)).length === 4, { what: 'the archived row to go' });
    await until(async () => (await badgeText(page)) === '4', { what: 'the badge after archiving' });
    await page.close();
  } finally {
    for (const f of made) {
      rmSync(path.join(store, `${f}.der`), { force: true });
      rmSync(path.join(store, `${f}.key`), { force: true });
    }
  }
});
