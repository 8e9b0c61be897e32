// The documents page and the opened-notifications page in headless Chromium
// through the harness, against the real core and the DEHú mock program over
// HTTPS. Holder "a" has three delivered items with documents, holder "b" is
// refused by the service, and an agency client without certificate (searched
// with the agency's certificate "a") has one more. Only the shell's native
// dialogs are answered by the test (the harness has no window to show them);
// the harness's file opener records what it is asked to open.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { scratchHome, pageSuite, invokeHttp, until, filesUnder, callsOf, ok, sidewaysOf } from '../support.mjs';
import { startDehuMock, startHarnessForMock, installHolder, sql, q } from '../dehu_support.mjs';
import { metaRecord } from '../office_support.mjs';

const CLIENT_NIF = 'B76543210';
const CLIENT_KEY = `NIF:${CLIENT_NIF}`;
const REFUSAL = 'El titular no está dado de alta como gran destinatario';
const RECEIPT = '%PDF-1.4\njustificante de comparecencia\n%%EOF\n';
const REDOWNLOAD = 'DEHú solo deja descargar cada documento 3 veces y dentro del último mes. ¿Volver a descargarlo?';

let root;
let mock;
let home;
let harness;
let fp; // fingerprints by holder name
let held; // the names of the two watched certificate holders, in the certificate list's order
let docs; // the first documents folder
let docs2; // the folder chosen later

const pdf = (name, text) => ({ name, mime: 'application/pdf', text: `%PDF-1.4\n${text}\n%%EOF\n` });
const item = (nif, identificador, daysAgo, extra = {}) => ({
  nif,
  identificador,
  codigoOrigen: `O-${identificador}`,
  tipoEnvio: '2',
  concepto: `Asunto ${identificador}`,
  organismoEmisor: 'Agencia Tributaria',
  days_ago: daysAgo,
  estado: 'ACEPTADA',
  document: pdf(`${identificador}.pdf`, `documento ${identificador}`),
  ...extra,
});

let script;
async function setRealizadas(items) {
  script = { refuse: [{ nif: mock.holder.b.nif, codigo: '4102', descripcion: REFUSAL }], items };
  const r = await fetch(new URL('/realizadas', mock.control), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(script),
  });
  assert.equal(r.ok, true, `mock /realizadas: ${await r.text()}`);
}

/** What the harness's file opener was asked so far: [{action: 'open' | 'reveal', path}]. */
const opened = () => ok(harness.url, 'harness_opened');

const suite = pageSuite(async () => {
  const base = process.env.VQ_SCRATCH || tmpdir();
  mkdirSync(base, { recursive: true });
  root = mkdtempSync(path.join(base, 'documents-page-'));
  docs = path.join(root, 'Documentos DEHú');
  docs2 = path.join(root, 'otra carpeta');
  mkdirSync(docs2, { recursive: true });
  mock = await startDehuMock();
  fp = Object.fromEntries(mock.holders.map((h) => [h.name, h.fingerprint]));
  home = scratchHome();
  for (const h of mock.holders.filter((x) => ['a', 'b', 'c'].includes(x.name))) installHolder(home.env, h);
  harness = await startHarnessForMock(home.env, mock, ['--dehu-timeout-ms', '5000']);
  await ok(harness.url, 'meta_set_dehu', { fingerprints: [fp.a, fp.b], enabled: true });
  await ok(harness.url, 'dehu_gestoria_set', { fingerprints: [fp.a] });
  // Holders go in the certificate list's order, which for certificates of
  // one expiry day depends on their fingerprints.
  const listed = (await ok(harness.url, 'certificates_list')).certificates.map((r) => r.fingerprint.toUpperCase());
  held = ['a', 'b'].sort((x, y) => listed.indexOf(fp[x].toUpperCase()) - listed.indexOf(fp[y].toUpperCase()));
  await mock.script([
    {
      operation: 'ConsultaAcusePdf',
      reply: {
        multipart: {
          inner:
            '<acusePdf><nombreAcuse>acuse.pdf</nombreAcuse><contenido><xop:Include ' +
            'xmlns:xop="http://www.w3.org/2004/08/xop/include" href="cid:acuse1"/></contenido></acusePdf>',
          parts: [{ id: 'acuse1', text: RECEIPT, content_type: 'application/pdf' }],
        },
      },
    },
  ]);
  await ok(harness.url, 'dehu_client_save', {
    nif: CLIENT_NIF,
    nombre: 'Cliente <b>Sin</b> Certificado SL',
    entidad: true,
    enabled: true,
  });
  const nifA = mock.holder.a.nif;
  await setRealizadas([
    item(nifA, 'R-A1', 2, {
      concepto: 'Requerimiento <i>IVA</i>',
      receptor: 'Ana <b>Pérez</b>',
      referenciaPdfAcuse: 'ACUSE-R-A1',
    }),
    item(nifA, 'R-A2', 5, { tipoEnvio: '1', estado: 'LEIDA', concepto: 'Comunicación de inicio' }),
    item(nifA, 'R-A3', 9, { estado: 'RECHAZADA' }),
    item(CLIENT_NIF, 'R-C1', 1),
  ]);
  return harness;
});

after(async () => {
  mock?.stop();
  home?.cleanup();
  if (root) rmSync(root, { recursive: true, force: true });
});

/**
 * A page with every call recorded; the native dialogs are answered from
 * `dialogs.open` (a path, or null for a cancelled picker) and
 * `dialogs.message` (the label of the pressed button).
 */
async function openPage(route, heading, base = harness.url) {
  const page = await suite.browser.newPage();
  const calls = [];
  const dialogs = { open: null, message: 'Cancelar', asked: [] };
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/__invoke', async (r) => {
    const body = r.request().postDataJSON();
    calls.push(body);
    try {
      if (body.cmd === 'plugin:dialog|open' || body.cmd === 'plugin:dialog|message') {
        dialogs.asked.push(body);
        const value = body.cmd === 'plugin:dialog|open' ? dialogs.open : dialogs.message;
        return await r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
      }
      return await r.continue();
    } catch (e) {
      if (!page.isClosed() && !/disposed|closed/.test(String(e))) throw e;
    }
  });
  await page.goto(new URL(route, base).href);
  await page.locator('main h1').filter({ hasText: heading }).waitFor();
  return { page, calls, dialogs, errors };
}

const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const line = (page, id) => page.locator(`tr[data-id="${id}"]`);
const cells = async (page, id) =>
  (await line(page, id).locator('td').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
const errorCard = (page) => page.getByTestId('page-error');
const visibleIds = (page) => page.locator('tbody tr').evaluateAll((trs) => trs.map((t) => t.dataset.id));

const dayDate = (daysAgo) =>
  new Date(Date.now() - daysAgo * 86400000).toLocaleDateString('es-ES', {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
  });

let d; // the documents page

test('documents page: nothing searched yet, then the search of every watched holder, one at a time', async () => {
  d = await openPage('/documentos', 'Documentos de DEHú');
  const { page, calls } = d;
  assert.equal(
    (await page.getByTestId('head-line').textContent()).trim(),
    'histórico de lo ya abierto · 3 titulares vigilados',
  );
  await page.getByText('Todavía no se ha buscado. Pulsa «Buscar en DEHú».', { exact: true }).waitFor();
  assert.deepEqual(
    callsOf(calls, 'dehu_realizadas').map((c) => c.args),
    [{ fingerprints: [...held.map((h) => fp[h]), CLIENT_KEY], refresh: false }],
  );
  assert.equal(await page.getByLabel('Carpeta de documentos', { exact: true }).inputValue(), '');
  assert.equal(
    await page.getByLabel('Carpeta de documentos', { exact: true }).getAttribute('placeholder'),
    'Sin elegir (se pedirá en la primera descarga)',
  );
  assert.equal(await button(page, 'Descargar las que faltan (0)').isDisabled(), true);

  await button(page, 'Buscar en DEHú (todos)').click();
  await button(page, 'Buscar en DEHú (todos)').waitFor();
  await until(async () => await button(page, 'Buscar en DEHú (todos)').isEnabled(), { what: 'the end of the search' });
  assert.deepEqual(
    callsOf(calls, 'dehu_realizadas')
      .slice(1)
      .map((c) => c.args),
    [...held.map((h) => ({ fingerprints: [fp[h]], refresh: true })), { fingerprints: [CLIENT_KEY], refresh: true }],
  );
  // Newest first; the client's name and the service's subjects stay text.
  assert.deepEqual(await visibleIds(page), ['R-C1', 'R-A1', 'R-A2', 'R-A3']);
  assert.deepEqual((await cells(page, 'R-A1')).slice(0, 5), [
    `${dayDate(2)} notificación`,
    'TITULAR A',
    'Agencia Tributaria',
    'Requerimiento <i>IVA</i>',
    'Aceptada por Ana <b>Pérez</b>',
  ]);
  assert.equal((await cells(page, 'R-C1'))[1], 'Cliente <b>Sin</b> Certificado SL');
  assert.equal(await page.locator('tbody b, tbody i').count(), 0);
  assert.match((await cells(page, 'R-A2'))[0], /comunicación$/);
  assert.equal((await cells(page, 'R-A2'))[4].startsWith('Leída'), true);
  assert.equal((await cells(page, 'R-A3'))[4].startsWith('Rechazada'), true);
  assert.equal(await button(line(page, 'R-A1'), 'Descargar').count(), 1);
  assert.match(await page.getByTestId('last-search').textContent(), /^Última búsqueda: /);

  // The refused holder has its card; the picker counts each holder's items.
  const failed = page.getByTestId('failed-searches');
  await failed.getByText('No se han podido buscar', { exact: true }).waitFor();
  assert.match(await failed.innerText(), new RegExp(`TITULAR B: .*${REFUSAL}`));
  assert.deepEqual(await page.getByLabel('Titular', { exact: true }).locator('option').allTextContents(), [
    'Todos (4)',
    ...held.map((h) => ({ a: 'TITULAR A (3)', b: 'TITULAR B (0)' })[h]),
    'Cliente <b>Sin</b> Certificado SL (1)',
  ]);

  // Filters.
  await button(page, 'Comunicaciones').click();
  assert.deepEqual(await visibleIds(page), ['R-A2']);
  await button(page, 'Notificaciones').click();
  assert.deepEqual(await visibleIds(page), ['R-C1', 'R-A1', 'R-A3']);
  await page.getByLabel('Titular', { exact: true }).selectOption(CLIENT_KEY);
  assert.deepEqual(await visibleIds(page), ['R-C1']);
  assert.equal(await button(page, 'Buscar en DEHú').count(), 1);
  await page.getByLabel('Titular', { exact: true }).selectOption('');
  await button(page, 'Todas').click();
  assert.equal(await errorCard(page).count(), 0);
});

test('documents page: the folder asked at the first download, then three documents in sequence', async () => {
  const { page, calls, dialogs } = d;
  const main = button(page, 'Descargar las que faltan (4)');
  await main.waitFor();
  // A cancelled picker cancels the download silently.
  await main.click();
  await until(() => callsOf(calls, 'plugin:dialog|open').length === 1, { what: 'the folder picker' });
  assert.deepEqual(callsOf(calls, 'plugin:dialog|open')[0].args, {
    options: { directory: true, multiple: false, title: 'Carpeta para los documentos de DEHú' },
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(callsOf(calls, 'dehu_download').length, 0);
  assert.equal(callsOf(calls, 'settings_save').length, 0);

  // The holder picked: its three documents, one call each, in list order.
  dialogs.open = docs;
  await page.getByLabel('Titular', { exact: true }).selectOption(fp.a);
  await button(page, 'Descargar las que faltan (3)').click();
  await until(() => callsOf(calls, 'dehu_download').length === 3, { what: 'three downloads' });
  await button(page, 'Descargar las que faltan (0)').waitFor();
  assert.equal(callsOf(calls, 'settings_save').at(-1).args.settings.dehu_docs_dir, docs);
  assert.deepEqual(
    callsOf(calls, 'dehu_download').map((c) => c.args),
    [
      { fingerprint: fp.a, identificadores: ['R-A1'] },
      { fingerprint: fp.a, identificadores: ['R-A2'] },
      { fingerprint: fp.a, identificadores: ['R-A3'] },
    ],
  );
  assert.equal(await page.getByLabel('Carpeta de documentos', { exact: true }).inputValue(), docs);
  assert.equal((await ok(harness.url, 'settings_get')).dehu_docs_dir, docs);
  const saved = filesUnder(docs).map((f) => path.basename(f));
  for (const id of ['R-A1', 'R-A2', 'R-A3'])
    assert.ok(
      saved.some((n) => n.includes(id)),
      `${id} in ${saved}`,
    );
  for (const id of ['R-A1', 'R-A2', 'R-A3']) {
    await button(line(page, id), 'Abrir').waitFor();
    assert.equal(await button(line(page, id), 'Ver en carpeta').count(), 1);
    assert.equal(await button(line(page, id), 'Volver a descargar').count(), 1);
  }
  // The receipt only for the accepted notification.
  assert.equal(await button(line(page, 'R-A1'), 'Justificante').count(), 1);
  assert.equal(await button(line(page, 'R-A2'), 'Justificante').count(), 0);
  assert.equal(await button(line(page, 'R-A3'), 'Justificante').count(), 0);
  await page.getByLabel('Titular', { exact: true }).selectOption('');
  await button(page, 'Sin descargar').click();
  assert.deepEqual(await visibleIds(page), ['R-C1']);
  await button(page, 'Todas').click();
  assert.equal(await errorCard(page).count(), 0);
});

test('documents page: open and show a saved document', async () => {
  const { page, calls } = d;
  const before = (await opened()).length;
  await button(line(page, 'R-A1'), 'Abrir').click();
  await until(() => callsOf(calls, 'dehu_doc_open').length === 1, { what: 'the open call' });
  await button(line(page, 'R-A1'), 'Ver en carpeta').click();
  await until(() => callsOf(calls, 'dehu_doc_open').length === 2, { what: 'the reveal call' });
  assert.deepEqual(
    callsOf(calls, 'dehu_doc_open').map((c) => c.args),
    [
      { fingerprint: fp.a, identificador: 'R-A1', reveal: false },
      { fingerprint: fp.a, identificador: 'R-A1', reveal: true },
    ],
  );
  await until(async () => (await opened()).length === before + 2, { what: 'the document opened and shown' });
  const [open, reveal] = (await opened()).slice(before);
  const doc = filesUnder(docs).find((f) => path.basename(f).includes('R-A1'));
  assert.deepEqual(
    [open, reveal],
    [
      { action: 'open', path: doc },
      { action: 'reveal', path: doc },
    ],
  );
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await errorCard(page).count(), 0);
});

test('documents page: downloading again asks first; cancel sends nothing, «Descargar» one download', async () => {
  const { page, calls, dialogs } = d;
  const downloads = callsOf(calls, 'dehu_download').length;
  dialogs.message = 'Cancelar';
  await button(line(page, 'R-A2'), 'Volver a descargar').click();
  await until(() => callsOf(calls, 'plugin:dialog|message').length === 1, { what: 'the warning' });
  assert.deepEqual(callsOf(calls, 'plugin:dialog|message')[0].args, {
    message: REDOWNLOAD,
    title: 'Volver a descargar',
    kind: 'warning',
    buttons: { OkCancelCustom: ['Descargar', 'Cancelar'] },
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(callsOf(calls, 'dehu_download').length, downloads);

  dialogs.message = 'Descargar';
  await button(line(page, 'R-A2'), 'Volver a descargar').click();
  await until(() => callsOf(calls, 'dehu_download').length === downloads + 1, { what: 'the download again' });
  assert.deepEqual(callsOf(calls, 'dehu_download').at(-1).args, { fingerprint: fp.a, identificadores: ['R-A2'] });
  await button(line(page, 'R-A2'), 'Abrir').waitFor();
  await until(async () => await button(line(page, 'R-A2'), 'Volver a descargar').isEnabled(), {
    what: 'the end of the download',
  });
  assert.equal(await errorCard(page).count(), 0);
});

test('documents page: the receipt of an accepted notification is fetched, saved beside it and opened', async () => {
  const { page, calls } = d;
  const before = (await opened()).length;
  await button(line(page, 'R-A1'), 'Justificante').click();
  await until(() => callsOf(calls, 'dehu_file_open').length === 1, { what: 'the receipt opened' });
  assert.deepEqual(
    callsOf(calls, 'dehu_justificante').map((c) => c.args),
    [{ clave: fp.a, identificador: 'R-A1' }],
  );
  const { path: receipt } = callsOf(calls, 'dehu_file_open')[0].args;
  assert.deepEqual(callsOf(calls, 'dehu_file_open')[0].args, { path: receipt, reveal: false });
  assert.ok(receipt.endsWith(' justificante.pdf'), receipt);
  assert.equal(readFileSync(receipt, 'utf8'), RECEIPT);
  const asked = (await mock.requests()).filter((r) => r.operation === 'ConsultaAcusePdf');
  assert.equal(asked.length, 1);
  assert.ok(asked[0].signature_valid && asked[0].problem === '', JSON.stringify(asked[0]));
  const doc = filesUnder(docs).find((f) => path.basename(f).includes('R-A1') && !f.endsWith(' justificante.pdf'));
  assert.ok(doc, 'the document is still there');
  assert.equal(path.dirname(receipt), path.dirname(doc), 'beside the document');
  // The page's call is recorded when it is sent; the desktop gets the file once the core has answered.
  await until(async () => (await opened()).length > before, { what: 'the receipt handed to the desktop' });
  assert.deepEqual((await opened()).slice(before), [{ action: 'open', path: receipt }]);
  await button(line(page, 'R-A1'), 'Justificante').waitFor();
  assert.equal(await errorCard(page).count(), 0);
});

test('documents page: another folder, and the automatic download stored', async () => {
  const { page, calls, dialogs } = d;
  dialogs.open = null;
  await button(page, 'Cambiar…').click();
  await until(() => callsOf(calls, 'plugin:dialog|open').length === 3, { what: 'the picker' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.getByLabel('Carpeta de documentos', { exact: true }).inputValue(), docs);

  dialogs.open = docs2;
  const saves = callsOf(calls, 'settings_save').length;
  await button(page, 'Cambiar…').click();
  await until(async () => (await page.getByLabel('Carpeta de documentos', { exact: true }).inputValue()) === docs2, {
    what: 'the new folder',
  });
  assert.equal(callsOf(calls, 'settings_save').length, saves + 1);
  assert.equal((await ok(harness.url, 'settings_get')).dehu_docs_dir, docs2);

  const auto = page.getByLabel('Descargar automáticamente lo nuevo a esta carpeta', { exact: true });
  assert.equal(await auto.isChecked(), false);
  await auto.check();
  await until(async () => (await ok(harness.url, 'settings_get')).dehu_auto_download === true, {
    what: 'the switch stored',
  });
  const stored = await ok(harness.url, 'settings_get');
  assert.equal(stored.dehu_docs_dir, docs2, 'the whole settings sent back');
  assert.equal(await auto.isChecked(), true);

  // The client's document now goes to the new folder.
  await button(page, 'Descargar las que faltan (1)').click();
  await until(() => callsOf(calls, 'dehu_download').length === 5, { what: 'the client’s download' });
  assert.deepEqual(callsOf(calls, 'dehu_download').at(-1).args, { fingerprint: CLIENT_KEY, identificadores: ['R-C1'] });
  await button(line(page, 'R-C1'), 'Abrir').waitFor();
  assert.ok(filesUnder(docs2).some((f) => path.basename(f).includes('R-C1')));
  assert.equal(await errorCard(page).count(), 0);
  assert.deepEqual(d.errors, []);
  await page.close();
});

test('opened page: certificate holders only, its list, the search and a download', async () => {
  // One more item for holder a, found by this page's own search.
  await setRealizadas([...script.items, item(mock.holder.a.nif, 'R-A4', 0.5, { concepto: 'Nuevo requerimiento' })]);
  const o = await openPage('/notificaciones/abiertas', 'Ya abiertas en DEHú');
  const { page, calls } = o;
  assert.equal((await page.getByTestId('head-line').textContent()).trim(), 'últimos 30 días · 2 titulares vigilados');
  assert.equal(
    await page.getByRole('link', { name: '← Notificaciones', exact: true }).getAttribute('href'),
    '/notificaciones',
  );
  assert.equal(callsOf(calls, 'dehu_clients_list').length, 0);
  assert.deepEqual(
    callsOf(calls, 'dehu_realizadas').map((c) => c.args),
    [{ fingerprints: held.map((h) => fp[h]), refresh: false }],
  );
  await line(page, 'R-A1').waitFor();
  // The client's item is not listed, nor is the client a holder here.
  assert.deepEqual(await visibleIds(page), ['R-A1', 'R-A2', 'R-A3']);
  // Only the certificate holders' replies are read: the client's item counts nowhere.
  assert.deepEqual(await page.getByLabel('Titular', { exact: true }).locator('option').allTextContents(), [
    'Todos (3)',
    ...held.map((h) => ({ a: 'TITULAR A (3)', b: 'TITULAR B (0)' })[h]),
  ]);
  assert.equal(await page.getByLabel('Descargar automáticamente lo nuevo a esta carpeta').count(), 0);
  assert.equal(await page.getByLabel('Carpeta de documentos', { exact: true }).inputValue(), docs2);
  assert.equal(await button(line(page, 'R-A1'), 'Abrir').count(), 1);
  assert.equal(await button(line(page, 'R-A1'), 'Justificante').count(), 0);
  assert.equal(await button(line(page, 'R-A1'), 'Volver a descargar').count(), 0);

  await button(page, 'Buscar en DEHú (todos)').click();
  await line(page, 'R-A4').waitFor();
  await until(async () => await button(page, 'Buscar en DEHú (todos)').isEnabled(), { what: 'the end of the search' });
  assert.deepEqual(
    callsOf(calls, 'dehu_realizadas')
      .slice(1)
      .map((c) => c.args),
    [...held.map((h) => ({ fingerprints: [fp[h]], refresh: true }))],
  );
  assert.deepEqual(await visibleIds(page), ['R-A4', 'R-A1', 'R-A2', 'R-A3']);
  assert.match(await page.getByTestId('failed-searches').innerText(), /TITULAR B: /);
  await button(page, 'Comunicaciones').click();
  assert.deepEqual(await visibleIds(page), ['R-A2']);
  await button(page, 'Sin descargar').click();
  assert.deepEqual(await visibleIds(page), ['R-A4']);
  await button(page, 'Todas').click();

  await button(page, 'Descargar las que faltan (1)').click();
  await until(() => callsOf(calls, 'dehu_download').length === 1, { what: 'the download' });
  assert.deepEqual(callsOf(calls, 'dehu_download')[0].args, { fingerprint: fp.a, identificadores: ['R-A4'] });
  await button(line(page, 'R-A4'), 'Abrir').waitFor();
  assert.ok(filesUnder(docs2).some((f) => path.basename(f).includes('R-A4')));
  assert.equal(callsOf(calls, 'plugin:dialog|open').length, 0, 'the folder was set');
  assert.equal(callsOf(calls, 'dehu_justificante').length + callsOf(calls, 'dehu_file_open').length, 0);
  await button(line(page, 'R-A4'), 'Ver en carpeta').click();
  await until(() => callsOf(calls, 'dehu_doc_open').length === 1, { what: 'the reveal call' });
  assert.deepEqual(callsOf(calls, 'dehu_doc_open')[0].args, { fingerprint: fp.a, identificador: 'R-A4', reveal: true });
  await until(async () => (await opened()).at(-1)?.action === 'reveal', { what: 'the document shown' });
  assert.ok((await opened()).at(-1).path.includes('R-A4'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await errorCard(page).count(), 0);
  assert.deepEqual(o.errors, []);
  await page.close();
});

test('a second PC: an item out of the service window and one saved by another PC of the office', async () => {
  // What this PC knows from earlier searches and from the office's download
  // marks, put into its database directly: the service no longer lists an
  // item that is 40 days old.
  const pc = scratchHome();
  installHolder(pc.env, mock.holder.a);
  const h2 = await startHarnessForMock(pc.env, mock, ['--dehu-timeout-ms', '5000']);
  const docs3 = path.join(root, 'documentos del segundo equipo');
  try {
    const ok2 = async (cmd, args = {}) => {
      const r = await invokeHttp(h2.url, cmd, args);
      assert.equal(r.body.ok, true, `${cmd}: ${r.body.error}`);
      return r.body.value;
    };
    await ok2('meta_set_dehu', { fingerprints: [fp.a], enabled: true });
    await ok2('settings_save', { settings: { ...(await ok2('settings_get')), dehu_docs_dir: docs3 } });
    const now = Math.floor(Date.now() / 1000);
    const stored = (identificador, ts, concepto) =>
      JSON.stringify({
        identificador,
        codigo_origen: `O-${identificador}`,
        tipo: 'notificacion',
        concepto,
        descripcion: null,
        emisor: 'Agencia Tributaria',
        puesta_disposicion: '',
        puesta_disposicion_ts: ts,
        estado: 'ACEPTADA',
        receptor: 'GESTORÍA <b>PÉREZ</b>',
        referencia_acuse: null,
        csv: null,
      });
    sql(
      pc.env,
      `
      INSERT INTO dehu_realizadas (fingerprint, identificador, item_json, listed_at)
        VALUES (${q(fp.a)}, 'R-OLD', ${q(stored('R-OLD', now - 40 * 86400, 'Antiguo'))}, ${now - 40 * 86400}),
               (${q(fp.a)}, 'R-A3', ${q(stored('R-A3', now - 9 * 86400, 'Asunto R-A3'))}, ${now - 3600}),
               (${q(fp.a)}, 'R-FAIL', ${q(stored('R-FAIL', now - 3 * 86400, 'Asunto R-FAIL'))}, ${now - 3600});
      INSERT INTO dehu_realizadas_check (fingerprint, checked_at, error) VALUES (${q(fp.a)}, ${now - 3600}, NULL);
      INSERT INTO dehu_downloads (identificador, nif, rel_path, at, by)
        VALUES ('R-A3', ${q(mock.holder.a.nif)}, 'TITULAR A/R-A3.pdf', ${now - 86400}, 'luis@pc-oficina');`,
    );

    // The opened page: both missing, both with a plain download button.
    const o = await openPage('/notificaciones/abiertas', 'Ya abiertas en DEHú', h2.url);
    await line(o.page, 'R-OLD').waitFor();
    assert.equal(await button(o.page, 'Descargar las que faltan (3)').isEnabled(), true);
    assert.equal(await button(line(o.page, 'R-A3'), 'Descargar').count(), 1);
    assert.equal(await button(line(o.page, 'R-OLD'), 'Descargar').count(), 1);
    await o.page.close();

    const p = await openPage('/documentos', 'Documentos de DEHú', h2.url);
    const { page, calls, dialogs } = p;
    await line(page, 'R-OLD').waitFor();
    assert.equal(
      (await page.getByTestId('head-line').textContent()).trim(),
      'histórico de lo ya abierto · 1 titular vigilado',
    );
    assert.deepEqual(await visibleIds(page), ['R-FAIL', 'R-A3', 'R-OLD']);
    const old = await cells(page, 'R-OLD');
    assert.equal(old[4], 'Aceptada por GESTORÍA <b>PÉREZ</b>');
    assert.equal(old[5], 'fuera del plazo de DEHú');
    assert.equal(
      await line(page, 'R-OLD').getByText('fuera del plazo de DEHú').getAttribute('title'),
      'DEHú solo sirve los documentos del último mes',
    );
    assert.equal(await line(page, 'R-OLD').locator('button').count(), 0);
    assert.equal((await cells(page, 'R-A3'))[5], `Descargado por luis (pc-oficina) el ${dayDate(1)} Descargar aquí`);
    // The service refuses one document: its row says why and offers a retry; nothing is missing then.
    await setRealizadas([
      ...script.items,
      item(mock.holder.a.nif, 'R-FAIL', 3, { reject: { codigo: '4005', descripcion: 'Documento no disponible' } }),
    ]);
    await button(page, 'Descargar las que faltan (1)').click();
    await until(() => callsOf(calls, 'dehu_download').length === 1, { what: 'the refused download' });
    await button(line(page, 'R-FAIL'), 'Reintentar').waitFor();
    assert.deepEqual(callsOf(calls, 'dehu_download')[0].args, { fingerprint: fp.a, identificadores: ['R-FAIL'] });
    const refused = line(page, 'R-FAIL').locator('.download-error');
    assert.match(await refused.textContent(), /^DEHú .*Documento no disponible$/);
    assert.equal(await refused.evaluate((e) => e.classList.contains('red')), true);
    assert.equal(await button(page, 'Descargar las que faltan (0)').isDisabled(), true);
    await button(page, 'Sin descargar').click();
    assert.deepEqual(await visibleIds(page), ['R-FAIL', 'R-A3', 'R-OLD']);
    await button(page, 'Todas').click();

    dialogs.message = 'Descargar';
    await button(line(page, 'R-A3'), 'Descargar aquí').click();
    await until(() => callsOf(calls, 'dehu_download').length === 2, { what: 'the download here' });
    assert.equal(callsOf(calls, 'plugin:dialog|message')[0].args.message, REDOWNLOAD);
    assert.deepEqual(callsOf(calls, 'dehu_download')[1].args, { fingerprint: fp.a, identificadores: ['R-A3'] });
    await button(line(page, 'R-A3'), 'Abrir').waitFor();
    assert.ok(filesUnder(docs3).some((f) => path.basename(f).includes('R-A3')));
    assert.equal(await errorCard(page).count(), 0);
    assert.deepEqual(p.errors, []);
    await page.close();
  } finally {
    h2.stop();
    pc.cleanup();
  }
});

test('a word of 10,000 characters in an issuing body and a subject breaks in its cell: neither page grows sideways', async () => {
  const items = script.items;
  const word = 'Expediente' + '0123456789'.repeat(999);
  const routes = [
    ['/documentos', 'Documentos de DEHú'],
    ['/notificaciones/abiertas', 'Ya abiertas en DEHú'],
  ];
  // How far each page runs past the window and the table past its card at
  // 1280 px, once its rows are in.
  const measure = async (route, heading, id) => {
    const { page, errors } = await openPage(route, heading);
    await page.setViewportSize({ width: 1280, height: 800 });
    await line(page, id).waitFor();
    const wide = await page.evaluate(() => {
      const root = document.scrollingElement;
      const table = document.querySelector('[data-testid="realizadas-table"]');
      return {
        sideways: root.scrollWidth - root.clientWidth,
        pastTheCard: Math.round(
          table.getBoundingClientRect().right - table.closest('.card').getBoundingClientRect().right,
        ),
      };
    });
    const shown = id === 'R-LARGO' ? (await cells(page, id)).slice(2, 4) : null;
    assert.deepEqual(errors, []);
    await page.close();
    return { wide, shown };
  };
  const before = {};
  for (const [route, heading] of routes) before[route] = (await measure(route, heading, 'R-A1')).wide;
  await setRealizadas([...items, item(mock.holder.a.nif, 'R-LARGO', 1, { concepto: word, organismoEmisor: word })]);
  await ok(harness.url, 'dehu_realizadas', { fingerprints: [fp.a], refresh: true });
  try {
    for (const [route, heading] of routes) {
      const { wide, shown } = await measure(route, heading, 'R-LARGO');
      assert.deepEqual(wide, before[route], route);
      // Shown whole, as the service wrote it.
      assert.equal(shown[0], word, route);
      assert.ok(shown[1].startsWith(word), route);
    }
  } finally {
    await setRealizadas(items);
  }
});

test('words of 10,000 characters in a holder’s name, a client’s, a receiver’s and a document’s name: neither page grows sideways', async () => {
  const items = script.items;
  const word = (lead) => lead + '0123456789'.repeat(999);
  const nifA = mock.holder.a.nif;
  const stored = (await ok(harness.url, 'certificates_list')).certificates.find((r) => r.fingerprint === fp.a).meta;
  const meta = stored ?? metaRecord(fp.a, { dehu_enabled: true });
  const client = { nif: CLIENT_NIF, nombre: 'Cliente <b>Sin</b> Certificado SL', entidad: true, enabled: true };
  const measure = async (route, heading) => {
    const { page, errors } = await openPage(route, heading);
    await page.setViewportSize({ width: 1280, height: 800 });
    await line(page, 'R-LARGO').waitFor();
    const wide = await sidewaysOf(page);
    assert.deepEqual(errors, []);
    await page.close();
    return wide;
  };
  await ok(harness.url, 'meta_save', { meta: { ...meta, alias: word('Titular') } });
  await ok(harness.url, 'dehu_client_save', { ...client, nombre: word('Cliente') });
  await setRealizadas([
    ...items,
    item(nifA, 'R-LARGO', 1, { receptor: word('Receptor'), document: pdf(`${word('Anexo')}.pdf`, 'anexo') }),
  ]);
  await ok(harness.url, 'dehu_realizadas', { fingerprints: [fp.a, CLIENT_KEY], refresh: true });
  try {
    for (const [route, heading] of [
      ['/documentos', 'Documentos de DEHú'],
      ['/notificaciones/abiertas', 'Ya abiertas en DEHú'],
    ]) {
      assert.deepEqual(await measure(route, heading), { sideways: 0, past: [] }, route);
    }
  } finally {
    await ok(harness.url, 'meta_save', { meta: { ...meta, updated_at: 0 } });
    await ok(harness.url, 'dehu_client_save', client);
    await setRealizadas(items);
  }
});
