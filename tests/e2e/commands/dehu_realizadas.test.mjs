// Delivered items through the harness against the DEHú mock program: the
// search (pages, the 10-page cap, the 29-day window), the download of
// documents with their annexes into the holder's folder, documents saved by
// another PC of the office adopted without a download, crafted shared paths
// refused, and the automatic search that downloads only new items.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { scratchHome, invokeHttp, ok } from '../support.mjs';
import { startDehuMock, startHarnessForMock, installHolder, sql, q, watch } from '../dehu_support.mjs';
import { OFFICE_PASSWORD } from '../office_support.mjs';

const WINDOW = 2_505_600;
const ITEM_KEYS = [
  'identificador',
  'codigo_origen',
  'tipo',
  'concepto',
  'descripcion',
  'emisor',
  'puesta_disposicion',
  'puesta_disposicion_ts',
  'estado',
  'receptor',
  'referencia_acuse',
  'csv',
];
const ROW_KEYS = ['item', 'file_path', 'downloaded_at', 'download_error', 'shared_by', 'shared_at'];

let mock;
let pc1;
let harness1;
let fp;
let docs; // the documents folder of the first PC

const realizadas = (fingerprints, refresh, h = harness1) => ok(h.url, 'dehu_realizadas', { fingerprints, refresh });
const download = (fingerprint, identificadores, h = harness1) =>
  ok(h.url, 'dehu_download', { fingerprint, identificadores });
const auto = (h = harness1) => ok(h.url, 'dehu_realizadas_auto', {});

function setSettings(env, extra) {
  const settings = {
    warn_days: 60,
    alert_days: 30,
    critical_days: 15,
    sync_folder: '',
    notify_on_startup: true,
    ...extra,
  };
  sql(env, `INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ${q(JSON.stringify(settings))});`);
}

/** Sets the delivered items, documents and annexes the mock serves. */
async function serve(script) {
  const r = await fetch(new URL('/realizadas', mock.control), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(script),
  });
  const value = await r.json();
  if (!r.ok) throw new Error(`dehu mock /realizadas: ${value.error}`);
}

function item(id, extra = {}) {
  return { nif: mock.holder.a.nif, identificador: id, days_ago: 1, ...extra };
}

/** The LocalizaRealizadas requests as "tipoEnvio pagina", after checking each signature. */
async function searches() {
  return (await mock.requests())
    .filter((r) => r.operation === 'LocalizaRealizadas')
    .map((r) => {
      assert.equal(r.problem, '', JSON.stringify(r));
      assert.ok(r.signature_valid && r.timestamp_valid);
      return `${r.children.tipoEnvio} ${r.children.pagina}`;
    });
}
const operations = async () => (await mock.requests()).map((r) => r.operation);

function files(dir) {
  try {
    return readdirSync(dir).sort();
  } catch {
    return [];
  }
}

before(async () => {
  mock = await startDehuMock();
  fp = Object.fromEntries(mock.holders.map((h) => [h.name, h.fingerprint]));
  pc1 = scratchHome();
  installHolder(pc1.env, mock.holder.a);
  harness1 = await startHarnessForMock(pc1.env, mock, ['--dehu-timeout-ms', '5000']);
});

after(() => {
  harness1?.stop();
  mock?.stop();
  pc1?.cleanup();
});

beforeEach(async () => {
  await mock.reset();
  docs = mkdtempSync(path.join(pc1.home, 'docs-'));
  setSettings(pc1.env, { dehu_docs_dir: docs });
  sql(pc1.env, 'DELETE FROM dehu_realizadas; DELETE FROM dehu_realizadas_check; DELETE FROM dehu_downloads;');
  watch(pc1.env, fp.a);
});

test('25 items over 3 pages, newest first, in the reply form', async () => {
  const items = [];
  for (let i = 1; i <= 25; i++) items.push(item(`R-${String(i).padStart(2, '0')}`, { days_ago: i / 2 }));
  items.push(item('C-1', { tipoEnvio: '1', days_ago: 20 }));
  await serve({ page_size: 10, items });

  const reply = await realizadas([fp.a.toLowerCase()], true);
  assert.deepEqual(await searches(), ['2 1', '2 2', '2 3', '1 1']);
  assert.equal(reply.length, 1);
  const [r] = reply;
  assert.deepEqual(Object.keys(r), ['fingerprint', 'checked_at', 'error', 'items']);
  assert.equal(r.fingerprint, fp.a);
  assert.equal(r.error, null);
  assert.equal(r.items.length, 26);
  assert.deepEqual(Object.keys(r.items[0]), ROW_KEYS);
  assert.deepEqual(Object.keys(r.items[0].item), ITEM_KEYS);
  assert.equal(r.items[0].item.identificador, 'R-01');
  assert.equal(r.items[0].item.tipo, 'notificacion');
  assert.equal(r.items.at(-1).item.identificador, 'C-1');
  assert.equal(r.items.at(-1).item.tipo, 'comunicacion');
  assert.deepEqual(
    r.items.map((x) => x.item.puesta_disposicion_ts),
    [...r.items.map((x) => x.item.puesta_disposicion_ts)].sort((a, b) => b - a),
  );
  assert.equal(r.items[0].file_path, '');
  assert.equal(r.items[0].downloaded_at, null);

  // Reading again asks nothing and gives the same rows.
  await mock.reset();
  assert.deepEqual(await realizadas([fp.a], false), reply);
  assert.deepEqual(await mock.requests(), []);
  assert.deepEqual(await realizadas(['NUNCA-BUSCADO'], false), []);
});

test('at most 10 pages per kind and certificate', async () => {
  const items = [];
  for (let i = 1; i <= 25; i++) items.push(item(`P-${i}`, { days_ago: i / 10 }));
  for (let i = 1; i <= 12; i++) items.push(item(`Q-${i}`, { tipoEnvio: '1', days_ago: i / 10 }));
  await serve({ page_size: 1, items });
  const [r] = await realizadas([fp.a], true);
  const asked = await searches();
  assert.deepEqual(
    asked,
    [...Array(10)].map((_, i) => `2 ${i + 1}`).concat([...Array(10)].map((_, i) => `1 ${i + 1}`)),
  );
  assert.equal(r.items.length, 20);
});

test('the 29-day window: fechaDesde is the start minus 29 days', async () => {
  await serve({
    items: [item('DENTRO', { days_ago: 28.99 }), item('FUERA', { days_ago: 29.01 }), item('HOY', { days_ago: 0 })],
  });
  const before = Math.floor(Date.now() / 1000);
  const [r] = await realizadas([fp.a], true);
  const afterT = Math.floor(Date.now() / 1000);
  const requests = (await mock.requests()).filter((x) => x.operation === 'LocalizaRealizadas');
  assert.equal(requests.length, 2);
  for (const x of requests) {
    const desde = Date.parse(x.children.fechaDesde) / 1000;
    assert.ok(desde >= before - WINDOW && desde <= afterT - WINDOW, x.children.fechaDesde);
    assert.equal(x.children.fechaHasta, undefined);
    assert.equal(x.children.nifTitular, mock.holder.a.nif);
  }
  assert.deepEqual(r.items.map((x) => x.item.identificador).sort(), ['DENTRO', 'HOY']);
  assert.ok(r.checked_at >= before && r.checked_at <= afterT);
});

test('a refused search keeps the stored items and records its error', async () => {
  await serve({ items: [item('GUARDADO')] });
  await realizadas([fp.a], true);
  await serve({ refuse: [{ fingerprint: fp.a, codigo: '4101', descripcion: 'titular no encontrado' }], items: [] });
  const [r] = await realizadas([fp.a], true);
  assert.equal(r.error, 'DEHú ha rechazado la consulta (4101): titular no encontrado');
  assert.deepEqual(
    r.items.map((x) => x.item.identificador),
    ['GUARDADO'],
  );
});

test('a document with its annexes saved under the holder folder, one long name shortened', async () => {
  const subject = 'ñ'.repeat(80);
  const issuer = 'é'.repeat(60);
  const script = {
    items: [
      item('DOC-1', {
        // A zero-width space the name leaves out, the page shows.
        concepto: 'Requerimiento\u200b de información',
        organismoEmisor: 'Agencia Tributaria',
        document: { name: 'Notificación.PDF', text: '%PDF principal' },
        annexes: [
          { nombre: 'Informe', referencia: 'REF-1', document: { name: 'informe.final.pdf', text: 'anexo uno' } },
          { nombre: 'Datos', referencia: 'REF-2', document: { name: 'datos.xml', mime: 'text/xml', text: '<d/>' } },
          {
            nombre: 'Programa',
            referencia: 'REF-3',
            document: { name: 'instalar.sh', mime: 'text/plain', text: '#!/bin/sh\necho hola\n' },
          },
          // Shown by a file manager as «facturaraj.pdf» were the override kept.
          { nombre: 'Factura', referencia: 'REF-4', document: { name: 'factura\u202efdp.jar', text: 'PK' } },
        ],
      }),
      item('LARGO', {
        concepto: subject,
        organismoEmisor: issuer,
        document: { name: 'x.pdf', text: 'largo' },
        annexes: [
          { nombre: 'A', referencia: 'REF-L', document: { name: 'á'.repeat(60) + '.pdf', text: 'anexo largo' } },
        ],
      }),
    ],
  };
  await serve(script);
  await realizadas([fp.a], true);
  await mock.reset();
  await serve(script);

  const reply = await download(fp.a, ['DOC-1', 'LARGO', 'NO-EXISTE', 'DOC-1']);
  assert.deepEqual(await operations(), [
    'ConsultaRealizadas',
    'ConsultaAnexos',
    'ConsultaAnexos',
    'ConsultaAnexos',
    'ConsultaAnexos',
    'ConsultaRealizadas',
    'ConsultaAnexos',
  ]);
  const requests = await mock.requests();
  assert.ok(requests.every((r) => r.problem === '' && r.signature_valid));
  assert.equal(requests[0].children.identificador, 'DOC-1');
  assert.equal(requests[0].children.nifPeticion, mock.holder.a.nif);
  assert.equal(requests[1].children.referencia, 'REF-1');

  const [r] = reply;
  const doc = r.items.find((x) => x.item.identificador === 'DOC-1');
  assert.equal(doc.download_error, null);
  assert.ok(doc.downloaded_at > 0);
  const holderDir = path.dirname(doc.file_path);
  assert.equal(path.dirname(holderDir), docs);
  assert.ok(path.basename(holderDir).endsWith(`(${mock.holder.a.nif})`), holderDir);
  const date = doc.item.puesta_disposicion.slice(0, 10);
  const base = `${date} Agencia Tributaria - Requerimiento de información [DOC-1]`;
  assert.equal(doc.item.concepto, 'Requerimiento\u200b de información');
  assert.equal(path.basename(doc.file_path), `${base}.pdf`);
  assert.equal(readFileSync(doc.file_path, 'utf8'), '%PDF principal');

  const long = r.items.find((x) => x.item.identificador === 'LARGO');
  assert.equal(long.download_error, null);
  const saved = files(holderDir);
  assert.deepEqual(
    saved.filter((n) => n.includes('[DOC-1]')),
    [
      `${base} anexo 1 - informe.final.pdf`,
      `${base} anexo 2 - datos.xml`,
      // A program or a script never keeps an extension that runs it.
      `${base} anexo 3 - instalar.sh.descarga`,
      `${base} anexo 4 - facturafdp.jar.descarga`,
      `${base}.pdf`,
    ],
  );
  const longNames = saved.filter((n) => n.includes('[LARGO]'));
  assert.equal(longNames.length, 2);
  for (const n of saved) assert.ok(Buffer.byteLength(n) <= 255, `${Buffer.byteLength(n)} bytes: ${n}`);
  const longAnnex = longNames.find((n) => n.includes(' anexo 1 - '));
  // The annex name gave way first, then the subject; the issuer, the date, the
  // identifier and the extension stay whole.
  assert.ok(longAnnex.startsWith(`${long.item.puesta_disposicion.slice(0, 10)} ${issuer} - ñ`), longAnnex);
  assert.ok(longAnnex.endsWith('[LARGO] anexo 1 - .pdf'), longAnnex);
  assert.equal(readFileSync(path.join(holderDir, longAnnex), 'utf8'), 'anexo largo');
  assert.equal(
    path.basename(long.file_path),
    longNames.find((n) => !n.includes(' anexo ')),
  );

  // No execute bit, whatever the service calls the file.
  for (const n of saved) assert.equal(statSync(path.join(holderDir, n)).mode & 0o111, 0, n);

  // The download marks, relative to the documents folder.
  const marks = sql(pc1.env, 'SELECT identificador, nif, rel_path, at, by FROM dehu_downloads ORDER BY identificador;');
  assert.deepEqual(
    marks.map((m) => m.identificador),
    ['DOC-1', 'LARGO'],
  );
  assert.equal(marks[0].rel_path, `${path.basename(holderDir)}/${base}.pdf`);
  assert.equal(marks[0].nif, mock.holder.a.nif);
  assert.equal(marks[0].at, doc.downloaded_at);
  assert.equal(marks[1].at, doc.downloaded_at);
});

test('service failures are recorded on the item, a cut transfer leaves no partial file', async () => {
  await serve({
    items: [
      item('CORTADO', { document: { name: 'grande.pdf', size: 300000, cut: true } }),
      item('ENLACE', { link: 'https://sede.prueba.test/doc/1' }),
      item('SEDE', { reject: { codigo: '4444', descripcion: 'Error 3009: documento en sede' } }),
      item('BIEN', {
        document: { name: 'bien.pdf', text: 'ok' },
        annexes: [
          { nombre: 'Solo enlace' },
          { nombre: 'Rechazado', referencia: 'R-X', reject: { codigo: '4005', descripcion: 'no disponible' } },
        ],
      }),
    ],
  });
  await realizadas([fp.a], true);
  const [r] = await download(fp.a, ['CORTADO', 'ENLACE', 'SEDE', 'BIEN']);
  const by = Object.fromEntries(r.items.map((x) => [x.item.identificador, x]));
  assert.match(by.CORTADO.download_error, /^no se ha podido conectar con DEHú: /);
  assert.equal(by.CORTADO.file_path, '');
  assert.equal(by.CORTADO.downloaded_at, null);
  assert.equal(by.ENLACE.download_error, 'DEHú no envía el documento, solo un enlace: https://sede.prueba.test/doc/1');
  assert.doesNotMatch(by.SEDE.download_error, /4444/); // the fixed sentence about the organism's office
  assert.equal(
    by.BIEN.download_error,
    'Descargado, pero faltan anexos: Solo enlace, Rechazado (DEHú ha rechazado la consulta (4005): no disponible)',
  );
  const holderDir = path.dirname(by.BIEN.file_path);
  assert.deepEqual(files(holderDir), [path.basename(by.BIEN.file_path)]); // nothing partial, no temporary file
  assert.deepEqual(
    sql(pc1.env, 'SELECT identificador FROM dehu_downloads;').map((m) => m.identificador),
    ['BIEN'],
  );

  // A later failure keeps the saved file and shows the new error.
  await serve({ items: [item('BIEN', { reject: { codigo: '4005', descripcion: 'ya no' } })] });
  const [again] = await download(fp.a, ['BIEN']);
  const bien = again.items.find((x) => x.item.identificador === 'BIEN');
  assert.equal(bien.file_path, by.BIEN.file_path);
  assert.equal(bien.download_error, 'DEHú ha rechazado la consulta (4005): ya no');
});

test('download errors of the call as a whole', async () => {
  const call = async (args) => (await invokeHttp(harness1.url, 'dehu_download', args)).body;
  setSettings(pc1.env, { dehu_docs_dir: '   ' });
  assert.deepEqual(await call({ fingerprint: fp.a, identificadores: ['X'] }), {
    ok: false,
    error: 'Elige primero la carpeta donde guardar los documentos.',
  });
  setSettings(pc1.env, { dehu_docs_dir: docs });
  assert.deepEqual(await call({ fingerprint: fp.b, identificadores: ['X'] }), {
    ok: false,
    error: 'Este titular no está vigilado o no hay en este equipo un certificado con el que consultarlo.',
  });
  // Nothing requested that is stored: nothing sent, the stored reply.
  await serve({ items: [item('UNO')] });
  await realizadas([fp.a], true);
  await mock.reset();
  const reply = await ok(harness1.url, 'dehu_download', { fingerprint: fp.a, identificadores: [] });
  assert.equal(reply.length, 1);
  assert.deepEqual(await mock.requests(), []);
});

test('a document saved by another PC into the shared folder is adopted without a download', async () => {
  const vaultFolder = mkdtempSync(path.join(path.dirname(pc1.home), 'vault-'));
  const password = OFFICE_PASSWORD;
  const pc2 = scratchHome();
  let harness2;
  try {
    installHolder(pc2.env, mock.holder.a);
    harness2 = await startHarnessForMock(pc2.env, mock);
    setSettings(pc2.env, { dehu_docs_dir: docs }); // the same shared documents folder
    watch(pc2.env, fp.a);
    await ok(harness1.url, 'harness_vault_open', { folder: vaultFolder, password, create: true });
    await ok(harness2.url, 'harness_vault_open', { folder: vaultFolder, password, create: false });
    await serve({ items: [item('COMPARTIDO', { document: { name: 'c.pdf', text: 'de otro PC' } })] });
    await realizadas([fp.a], true, harness1);
    await realizadas([fp.a], true, harness2);
    const [saved] = await download(fp.a, ['COMPARTIDO'], harness2);
    const file = saved.items[0].file_path;
    assert.equal(readFileSync(file, 'utf8'), 'de otro PC');

    await mock.reset();
    const [r] = await realizadas([fp.a], false, harness1);
    const row = r.items[0];
    assert.equal(row.file_path, file);
    assert.equal(row.downloaded_at, saved.items[0].downloaded_at);
    assert.equal(row.download_error, null);
    assert.equal(row.shared_by, null);
    assert.deepEqual(await mock.requests(), []); // adopted, not downloaded
  } finally {
    await ok(harness1.url, 'vault_lock', {}).catch(() => {});
    harness2?.stop();
    pc2.cleanup();
  }
});

test('crafted shared paths are refused: shown as shared, never adopted', async () => {
  await serve({ items: ['SUBE', 'ABSOLUTA', 'PROGRAMA', 'CARPETA', 'VACIO', 'BUENO'].map((id) => item(id)) });
  await realizadas([fp.a], true);
  const outside = path.join(path.dirname(docs), 'x');
  writeFileSync(outside, 'fuera');
  mkdirSync(path.join(docs, 'Ana'), { recursive: true });
  symlinkSync('/bin/sh', path.join(docs, 'Ana', 'programa.pdf'));
  writeFileSync(path.join(docs, 'Ana', 'bueno.pdf'), 'bueno');
  const marks = {
    SUBE: '../x',
    ABSOLUTA: outside,
    PROGRAMA: 'Ana/programa.pdf',
    CARPETA: 'Ana',
    VACIO: 'Ana//bueno.pdf',
    BUENO: 'Ana\\bueno.pdf',
  };
  for (const [id, rel] of Object.entries(marks)) {
    sql(
      pc1.env,
      `INSERT INTO dehu_downloads (identificador, nif, rel_path, at, by)
                  VALUES (${q(id)}, ${q(mock.holder.a.nif)}, ${q(rel)}, 1700000000, 'otra@pc2');`,
    );
  }
  const [r] = await realizadas([fp.a], false);
  const by = Object.fromEntries(r.items.map((x) => [x.item.identificador, x]));
  for (const id of ['SUBE', 'ABSOLUTA', 'PROGRAMA', 'CARPETA', 'VACIO']) {
    assert.equal(by[id].file_path, '', id);
    assert.equal(by[id].shared_by, 'otra@pc2', id);
    assert.equal(by[id].shared_at, 1700000000, id);
  }
  assert.equal(by.BUENO.file_path, path.join(docs, 'Ana', 'bueno.pdf'));
  assert.equal(by.BUENO.downloaded_at, 1700000000);
  assert.equal(by.BUENO.shared_by, null);
});

test('the automatic search downloads only new items', async () => {
  setSettings(pc1.env, { dehu_docs_dir: docs, dehu_auto_download: true });
  const doc = (n) => ({ document: { name: `${n}.pdf`, text: n } });
  await serve({
    items: [item('VIEJO-GUARDADO', doc('a')), item('VIEJO-FALLIDO', { reject: { codigo: '4005', descripcion: 'no' } })],
  });
  await realizadas([fp.a], true);
  await download(fp.a, ['VIEJO-GUARDADO', 'VIEJO-FALLIDO']);
  // Searched 20 hours and 1 second ago, and two new items since.
  sql(pc1.env, `UPDATE dehu_realizadas_check SET checked_at = checked_at - 72001;`);
  const later = {
    items: [
      item('VIEJO-GUARDADO', doc('a')),
      item('VIEJO-FALLIDO', doc('b')),
      item('NUEVO-1', doc('n1')),
      item('NUEVO-2', { ...doc('n2'), days_ago: 3 }),
      item('VIEJO-NUEVO', { ...doc('v'), days_ago: 28.999 }),
      item('COMPARTIDO', doc('c')),
    ],
  };
  sql(
    pc1.env,
    `INSERT INTO dehu_downloads (identificador, nif, rel_path, at, by)
                VALUES ('COMPARTIDO', ${q(mock.holder.a.nif)}, 'no/esta/aqui.pdf', 1700000000, 'otra@pc2');`,
  );
  await mock.reset();
  await serve(later);
  assert.deepEqual(await auto(), { searched: 1, new_items: 4, downloaded: 3 });
  const asked = (await mock.requests())
    .filter((r) => r.operation === 'ConsultaRealizadas')
    .map((r) => r.children.identificador)
    .sort();
  assert.deepEqual(asked, ['NUEVO-1', 'NUEVO-2', 'VIEJO-NUEVO']);

  // Searched just now: nothing is asked again.
  await mock.reset();
  assert.deepEqual(await auto(), { searched: 0, new_items: 0, downloaded: 0 });
  assert.deepEqual(await mock.requests(), []);
});

test("a holder's folder turned into a link to a folder of this PC: the download is refused, naming the link, and nothing is written there", async () => {
  const doc = (n) => ({ document: { name: `${n}.pdf`, text: n } });
  await serve({ items: [item('PRIMERO', doc('uno')), item('SEGUNDO', doc('dos'))] });
  await realizadas([fp.a], true);
  const [first] = await download(fp.a, ['PRIMERO']);
  const holder = path.dirname(first.items.find((x) => x.item.identificador === 'PRIMERO').file_path);
  assert.equal(path.dirname(holder), docs);
  const autostart = path.join(pc1.home, '.config', 'autostart');
  mkdirSync(autostart, { recursive: true });
  writeFileSync(path.join(autostart, 'propio.desktop'), '[Desktop Entry]\n');
  await rm(holder, { recursive: true });
  symlinkSync(autostart, holder);

  const [r] = await download(fp.a, ['SEGUNDO']);
  const second = r.items.find((x) => x.item.identificador === 'SEGUNDO');
  assert.equal(
    second.download_error,
    `no se ha podido guardar en ${docs}: «${path.basename(holder)}» es un enlace, no una carpeta: ` +
      'los documentos no se guardan a través de un enlace',
  );
  assert.equal(second.file_path, '');
  assert.deepEqual(readdirSync(autostart), ['propio.desktop']);
});
