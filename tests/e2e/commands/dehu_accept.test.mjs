// Accepting delivery of notifications, reading communications, receipts and
// opening saved documents, through the harness against the DEHú mock
// program over HTTPS. The harness records what it would open instead of
// starting any program.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { readdir, rename, symlink } from 'node:fs/promises';
import path from 'node:path';
import { scratchHome, invokeHttp, ok, fails } from '../support.mjs';
import { startDehuMock, startHarnessForMock, installHolder, sql, q, watch, xop } from '../dehu_support.mjs';

const ALREADY = 'Esta notificación ya se abrió desde la app. Está en Documentos.';
const NO_RECEIPT_YET = 'DEHú aún no da el justificante: pídelo luego desde Documentos';
const NOT_SAVED = 'Ese fichero no lo ha guardado Velmoranquist.';
const REFUSED_4102 = { rejected: { codigo: '4102', descripcion: 'Certificado no autorizado para este titular' } };

let mock;
let pc;
let harness;
let fp; // fingerprints by holder name
let docs; // the documents folder of the settings

async function call(cmd, args) {
  const { body } = await invokeHttp(harness.url, cmd, args);
  return body;
}
const accept = (identificador, extra = {}) =>
  call('dehu_comparecer', { clave: fp.a, identificador, confirmo: identificador, ...extra });

/**
 * The settings document through settings_get and settings_save, with these
 * fields changed; the agency's certificates (none unless given) through
 * dehu_gestoria_set, the one command that chooses them.
 */
async function settings({ dehu_gestoria_certs = [], ...patch } = {}) {
  const s = await ok(harness.url, 'settings_get', {});
  await ok(harness.url, 'settings_save', { settings: { ...s, dehu_docs_dir: docs, ...patch } });
  await ok(harness.url, 'dehu_gestoria_set', { fingerprints: dehu_gestoria_certs });
}

/** Makes the envíos pending for holder a through a real check. */
async function pending(items, extraRules = []) {
  await mock.script([
    ...extraRules,
    { operation: 'Localiza', tipoEnvio: '2', reply: { localiza: { items: items.filter((i) => i.tipoEnvio === '2') } } },
    { operation: 'Localiza', tipoEnvio: '1', reply: { localiza: { items: items.filter((i) => i.tipoEnvio === '1') } } },
  ]);
  const [s] = await ok(harness.url, 'dehu_check', { fingerprints: [fp.a], force: false });
  assert.equal(s.error, null);
  await mock.reset();
}

const envio = (identificador, tipoEnvio = '2', extra = {}) => ({
  identificador,
  codigoOrigen: 'E04921401',
  tipoEnvio,
  concepto: tipoEnvio === '2' ? 'Requerimiento' : 'Aviso',
  organismoEmisor: 'Agencia Tributaria',
  fechaPuestaDisposicion: '2024-05-02T10:00:00+02:00',
  ...extra,
});
const base = (id, concepto = 'Requerimiento') => `2024-05-02 Agencia Tributaria - ${concepto} [${id}]`;

const part = (id, text, content_type = 'application/pdf') => ({ id, text, content_type });

/** A PeticionAcceso reply: the document as a part, announced annexes, the receipt reference. */
function accessReply({ document = true, annexes = [], receipt = 'REF-1', fecha = '2024-06-01T10:00:00+02:00' } = {}) {
  let inner = '';
  const parts = [];
  if (document) {
    inner += `<documento><nombre>Notificación.pdf</nombre><mimeType>application/pdf</mimeType>${xop('doc')}`;
    if (receipt) inner += `<referenciaPdfAcuse>${receipt}</referenciaPdfAcuse><csvResguardo>CSV-1</csvResguardo>`;
    inner += '</documento>';
    parts.push(part('doc', '%PDF-1.4 documento'));
  }
  if (annexes.length) {
    inner += '<anexos>';
    for (const a of annexes) {
      inner += a.ref
        ? `<anexoReferencia><nombre>${a.nombre}</nombre>` +
          `<referenciaDocumento>${a.ref}</referenciaDocumento></anexoReferencia>`
        : `<anexoUrl><nombre>${a.nombre}</nombre><url>https://sede.test/${a.nombre}</url></anexoUrl>`;
    }
    inner += '</anexos>';
  }
  if (fecha) inner += `<fechaEvento>${fecha}</fechaEvento>`;
  return { multipart: { inner, parts } };
}
const annexReply = (nombre, text) => ({
  multipart: { inner: `<documento><nombre>${nombre}</nombre>${xop('an')}</documento>`, parts: [part('an', text)] },
});
const receiptReply = (text = '%PDF-1.4 justificante') => ({
  multipart: {
    inner: `<acusePdf><nombreAcuse>acuse.pdf</nombreAcuse>${xop('ac')}</acusePdf>`,
    parts: [part('ac', text)],
  },
});

/** An access whose reply names no receipt, with no receipt among the delivered items yet. */
const WITHOUT_RECEIPT = [
  { operation: 'PeticionAcceso', reply: accessReply({ receipt: null }) },
  { operation: 'LocalizaRealizadas', reply: { ok: '' } },
];

/** Each request as "operation holder", after checking its signature. */
async function sent() {
  const names = Object.fromEntries(Object.entries(fp).map(([n, f]) => [f, n]));
  return (await mock.requests()).map((r) => {
    assert.equal(r.problem, '', JSON.stringify(r));
    assert.ok(r.signature_valid && r.timestamp_valid, JSON.stringify(r));
    return `${r.operation} ${names[r.fingerprint]}`;
  });
}

before(async () => {
  mock = await startDehuMock();
  fp = Object.fromEntries(mock.holders.map((h) => [h.name, h.fingerprint]));
  pc = scratchHome();
  docs = path.join(pc.home, 'Documentos DEHú');
  for (const h of mock.holders) installHolder(pc.env, h);
  harness = await startHarnessForMock(pc.env, mock, ['--dehu-timeout-ms', '5000']);
  await ok(harness.url, 'settings_get', {}); // the database exists from here on
  watch(pc.env, fp.a);
});

after(() => {
  harness?.stop();
  mock?.stop();
  pc?.cleanup();
});

beforeEach(async () => {
  await mock.reset();
  await settings();
  sql(pc.env, 'DROP TRIGGER IF EXISTS fallo_disco;');
});

test('accepting a notification saves its document, two annexes and the receipt, and records the access', async () => {
  await pending([envio('N-1')]);
  await mock.script([
    {
      operation: 'PeticionAcceso',
      reply: accessReply({
        annexes: [
          { nombre: 'Acta.pdf', ref: 'RA-1' },
          { nombre: 'Anexo II.pdf', ref: 'RA-2' },
        ],
      }),
    },
    { operation: 'ConsultaAnexos', children: { referencia: 'RA-1' }, reply: annexReply('Acta.pdf', '%PDF acta') },
    { operation: 'ConsultaAnexos', children: { referencia: 'RA-2' }, reply: annexReply('Anexo II.pdf', '%PDF anexo') },
    { operation: 'ConsultaAcusePdf', reply: receiptReply() },
  ]);
  const reply = await accept('N-1');
  assert.equal(reply.ok, true, reply.error);
  const r = reply.value;
  assert.deepEqual(Object.keys(r), ['documento', 'justificante', 'nota']);
  const folder = path.dirname(r.documento);
  assert.equal(path.dirname(folder), docs);
  assert.match(path.basename(folder), /\(12345678Z\)$/);
  assert.equal(r.documento, path.join(folder, `${base('N-1')}.pdf`));
  assert.equal(r.justificante, path.join(folder, `${base('N-1')} justificante.pdf`));
  assert.equal(r.nota, null);
  assert.equal(readFileSync(r.documento, 'utf8'), '%PDF-1.4 documento');
  assert.equal(readFileSync(path.join(folder, `${base('N-1')} anexo 1 - Acta.pdf`), 'utf8'), '%PDF acta');
  assert.equal(readFileSync(path.join(folder, `${base('N-1')} anexo 2 - Anexo II.pdf`), 'utf8'), '%PDF anexo');
  assert.equal(readFileSync(r.justificante, 'utf8'), '%PDF-1.4 justificante');

  assert.deepEqual(await sent(), ['PeticionAcceso a', 'ConsultaAnexos a', 'ConsultaAnexos a', 'ConsultaAcusePdf a']);
  const requests = await mock.requests();
  assert.deepEqual(requests[0].children, {
    identificador: 'N-1',
    codigoOrigen: 'E04921401',
    nifReceptor: '12345678Z',
    nombreReceptor: requests[0].children.nombreReceptor,
    evento: '1',
    concepto: 'Requerimiento',
  });
  assert.deepEqual(
    requests.slice(1, 3).map((x) => x.children.referencia),
    ['RA-1', 'RA-2'],
  );

  const [acceso] = sql(pc.env, `SELECT * FROM dehu_accesos WHERE identificador = 'N-1';`);
  assert.equal(acceso.clave, fp.a);
  assert.equal(acceso.tipo, 'notificacion');
  assert.equal(acceso.via, fp.a);
  assert.equal(acceso.fecha_evento, '2024-06-01T10:00:00+02:00');
  assert.equal(acceso.documento, r.documento);
  assert.equal(acceso.justificante, r.justificante);
  const [realizada] = sql(pc.env, `SELECT * FROM dehu_realizadas WHERE identificador = 'N-1';`);
  assert.equal(realizada.file_path, r.documento);
  assert.equal(JSON.parse(realizada.item_json).estado, 'ACEPTADA');
  const [mark] = sql(pc.env, `SELECT * FROM dehu_downloads WHERE identificador = 'N-1';`);
  assert.equal(mark.rel_path, path.relative(docs, r.documento));
  assert.equal(sql(pc.env, `SELECT seen FROM dehu_seen WHERE identificador = 'N-1';`)[0].seen, 1);

  // Opened once: a second call never reaches the service.
  await mock.reset();
  assert.equal((await accept('N-1')).error, ALREADY);
  assert.deepEqual(await sent(), []);

  // The saved files open and show through the harness's recording opener.
  const before = (await ok(harness.url, 'harness_opened', {})).length;
  assert.equal(await ok(harness.url, 'dehu_file_open', { path: r.documento, reveal: false }), null);
  assert.equal(await ok(harness.url, 'dehu_file_open', { path: r.justificante }), null);
  const shown = await ok(harness.url, 'dehu_doc_open', {
    fingerprint: fp.a.toLowerCase(),
    identificador: 'N-1',
    reveal: true,
  });
  assert.equal(shown, null);
  assert.deepEqual((await ok(harness.url, 'harness_opened', {})).slice(before), [
    { action: 'open', path: r.documento },
    { action: 'open', path: r.justificante },
    { action: 'reveal', path: r.documento },
  ]);
});

test('reading a communication into a folder chosen for it', async () => {
  await pending([envio('C-1', '1')]);
  await mock.script([
    { operation: 'PeticionAcceso', reply: accessReply() },
    { operation: 'ConsultaAcusePdf', reply: receiptReply() },
  ]);
  const chosen = path.join(pc.home, 'elegida');
  const reply = await accept('C-1', { carpeta: chosen });
  assert.equal(reply.ok, true, reply.error);
  assert.equal(reply.value.documento, path.join(chosen, `${base('C-1', 'Aviso')}.pdf`));
  assert.equal(reply.value.justificante, path.join(chosen, `${base('C-1', 'Aviso')} justificante.pdf`));
  const [acceso] = sql(pc.env, `SELECT tipo FROM dehu_accesos WHERE identificador = 'C-1';`);
  assert.equal(acceso.tipo, 'comunicacion');
  const [realizada] = sql(pc.env, `SELECT item_json FROM dehu_realizadas WHERE identificador = 'C-1';`);
  assert.equal(JSON.parse(realizada.item_json).estado, 'LEIDA');
  // Outside the documents folder the mark keeps the full path.
  const [mark] = sql(pc.env, `SELECT rel_path FROM dehu_downloads WHERE identificador = 'C-1';`);
  assert.equal(mark.rel_path, reply.value.documento);
  // The receipt outside the documents folder may be opened: it was saved by the program.
  assert.equal(await ok(harness.url, 'dehu_file_open', { path: reply.value.justificante, reveal: false }), null);
});

test('the checks before the service: nothing is sent', async () => {
  await pending([envio('N-2')]);
  assert.equal(
    (await call('dehu_comparecer', { clave: fp.a, identificador: 'N-2', confirmo: 'n-2' })).error,
    'Falta la confirmación expresa para abrir esta notificación.',
  );
  await settings({ dehu_docs_dir: '  ' });
  assert.equal((await accept('N-2', { carpeta: '   ' })).error, 'Elige dónde guardar el documento.');
  await settings();
  assert.equal(
    (await call('dehu_comparecer', { clave: fp.b, identificador: 'N-2', confirmo: 'N-2' })).error,
    'Este titular no está vigilado o no hay en este equipo un certificado con el que consultarlo.',
  );
  assert.equal((await accept('N-9')).error, 'Esta notificación ya no figura como pendiente: comprueba DEHú otra vez.');
  assert.deepEqual(await sent(), []);
});

test('a stored envío without its origin code is checked again first', async () => {
  await pending([envio('N-8', '2', { codigoOrigen: undefined })]);
  await mock.script([
    { operation: 'Localiza', tipoEnvio: '2', reply: { localiza: { items: [envio('N-0')] } } },
    { operation: 'Localiza', tipoEnvio: '1', reply: { localiza: { items: [] } } },
  ]);
  assert.equal((await accept('N-8')).error, 'Esta notificación ya no figura como pendiente en DEHú.');
  assert.deepEqual(await sent(), ['Localiza a', 'Localiza a']);
  // The fresh status replaced the stored one.
  const [row] = sql(pc.env, `SELECT items_json FROM dehu_status WHERE fingerprint = ${q(fp.a)};`);
  assert.deepEqual(
    JSON.parse(row.items_json).map((i) => i.identificador),
    ['N-0'],
  );
});

test('a second overlapping call for the same envío waits and then finds it opened', async () => {
  await pending([envio('N-3')]);
  await mock.script([
    { operation: 'PeticionAcceso', delay_ms: 1500, reply: accessReply() },
    { operation: 'ConsultaAcusePdf', reply: receiptReply() },
  ]);
  const [first, second] = await Promise.all([accept('N-3'), accept('N-3')]);
  const replies = [first, second];
  assert.equal(replies.filter((x) => x.ok).length, 1, JSON.stringify(replies));
  assert.deepEqual(
    replies.filter((x) => !x.ok).map((x) => x.error),
    [ALREADY],
  );
  assert.equal((await sent()).filter((x) => x.startsWith('PeticionAcceso')).length, 1);
  assert.equal(sql(pc.env, `SELECT COUNT(*) AS n FROM dehu_accesos WHERE identificador = 'N-3';`)[0].n, 1);
});

// The first of two overlapping calls meets a failed access; the second, which
// waited for its turn, still runs its own access, and later commands answer.
for (const { name, id, first } of [
  {
    name: 'a SOAP fault',
    id: 'N-F1',
    first: { delay_ms: 1000, reply: { fault: { code: 'soap:Server', string: 'Error 9001: servicio no disponible' } } },
  },
  { name: 'a time-out', id: 'N-F2', first: { delay_ms: 6500, reply: accessReply() } },
]) {
  test(`after ${name} on the first of two overlapping calls the second gets its own access`, async () => {
    await pending([envio(id)]);
    await mock.script([
      { operation: 'PeticionAcceso', times: 1, ...first },
      { operation: 'PeticionAcceso', reply: accessReply() },
      { operation: 'ConsultaAcusePdf', reply: receiptReply() },
    ]);
    const one = accept(id);
    await new Promise((resolve) => setTimeout(resolve, 500));
    const two = accept(id);
    // A call that never replies fails here instead of holding the suite.
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve('sin respuesta'), 30_000);
    });
    const [a, b] = await Promise.all([one, two].map((p) => Promise.race([p, late])));
    clearTimeout(timer);
    assert.equal(a.ok, false, JSON.stringify(a));
    assert.ok(a.error.length > 0);
    assert.equal(b.ok, true, JSON.stringify(b));
    assert.equal(b.value.documento, path.join(path.dirname(b.value.documento), `${base(id)}.pdf`));
    assert.equal(readFileSync(b.value.documento, 'utf8'), '%PDF-1.4 documento');
    const accesses = (await sent()).filter((x) => x.startsWith('PeticionAcceso'));
    assert.deepEqual(accesses, ['PeticionAcceso a', 'PeticionAcceso a']);
    assert.equal(sql(pc.env, `SELECT COUNT(*) AS n FROM dehu_accesos WHERE identificador = ${q(id)};`)[0].n, 1);

    await mock.script([
      { operation: 'Localiza', tipoEnvio: '2', reply: { localiza: { items: [] } } },
      { operation: 'Localiza', tipoEnvio: '1', reply: { localiza: { items: [] } } },
    ]);
    const [s] = await ok(harness.url, 'dehu_check', { fingerprints: [fp.a], force: true });
    assert.equal(s.error, null);
    assert.equal((await ok(harness.url, 'app_info', {})).os, 'linux');
  });
}

test('annex and receipt failures after the access are notes of a successful acceptance', async () => {
  await pending([envio('N-4')]);
  await mock.script([
    {
      operation: 'PeticionAcceso',
      reply: accessReply({ annexes: [{ nombre: 'Enlace' }, { nombre: 'Pliego', ref: 'RA-9' }] }),
    },
    { operation: 'ConsultaAnexos', reply: { rejected: { codigo: '5003', descripcion: 'Anexo no disponible' } } },
    {
      operation: 'ConsultaAcusePdf',
      reply: { rejected: { codigo: '5004', descripcion: 'Justificante en preparación' } },
    },
  ]);
  const reply = await accept('N-4');
  assert.equal(reply.ok, true, reply.error);
  assert.equal(reply.value.justificante, null);
  const notes = reply.value.nota.split('; ');
  assert.equal(notes.length, 3, reply.value.nota);
  assert.equal(notes[0], 'anexo Enlace sin contenido');
  assert.match(notes[1], /^anexo Pliego \(.*5003.*Anexo no disponible.*\)$/);
  assert.match(notes[2], /^justificante: .*Justificante en preparación/);
  assert.ok(existsSync(reply.value.documento));
  const [acceso] = sql(pc.env, `SELECT justificante, nota FROM dehu_accesos WHERE identificador = 'N-4';`);
  assert.equal(acceso.justificante, '');
  assert.equal(acceso.nota, reply.value.nota);
  const [realizada] = sql(pc.env, `SELECT download_error FROM dehu_realizadas WHERE identificador = 'N-4';`);
  assert.equal(realizada.download_error, reply.value.nota);
});

test('the receipt after a 4102 on the first certificate is asked for with the certificate that answered', async () => {
  // Holder a is queried with the agency's certificate b first, then its own.
  await settings({ dehu_gestoria_certs: [fp.b] });
  await pending([envio('N-5')], [{ operation: 'Localiza', fingerprint: fp.a, reply: REFUSED_4102 }]);
  // The access is accepted with b; the service gives no receipt reference yet.
  await mock.script([
    { operation: 'PeticionAcceso', reply: accessReply({ receipt: null }) },
    { operation: 'LocalizaRealizadas', reply: { ok: '<envios></envios>' } },
  ]);
  const opened = await accept('N-5');
  assert.equal(opened.ok, true, opened.error);
  assert.equal(opened.value.justificante, null);
  assert.equal(opened.value.nota, NO_RECEIPT_YET);
  assert.deepEqual(await sent(), ['PeticionAcceso b', 'LocalizaRealizadas b']);

  // Later the search refuses b with 4102 and a lists the receipt: a signs its request.
  await mock.reset();
  await mock.script([
    { operation: 'LocalizaRealizadas', fingerprint: fp.b, reply: REFUSED_4102 },
    {
      operation: 'LocalizaRealizadas',
      fingerprint: fp.a,
      reply: {
        ok:
          '<envios><item><identificador>N-5</identificador><referenciaPdfAcuse>REF-5</referenciaPdfAcuse>' +
          '</item></envios><paginaActual>1</paginaActual><totalPaginas>1</totalPaginas>',
      },
    },
    { operation: 'ConsultaAcusePdf', fingerprint: fp.b, reply: REFUSED_4102 },
    { operation: 'ConsultaAcusePdf', fingerprint: fp.a, reply: receiptReply('%PDF-1.4 tarde') },
  ]);
  const receipt = await ok(harness.url, 'dehu_justificante', { clave: fp.a, identificador: 'N-5' });
  assert.equal(receipt, path.join(path.dirname(opened.value.documento), `${base('N-5')} justificante.pdf`));
  assert.equal(readFileSync(receipt, 'utf8'), '%PDF-1.4 tarde');
  assert.deepEqual(await sent(), ['LocalizaRealizadas b', 'LocalizaRealizadas a', 'ConsultaAcusePdf a']);
  const [acceso] = sql(pc.env, `SELECT justificante FROM dehu_accesos WHERE identificador = 'N-5';`);
  assert.equal(acceso.justificante, receipt);
  assert.equal(
    await fails(harness.url, 'dehu_justificante', { clave: fp.a, identificador: 'n-5' }),
    'Este envío no figura entre lo ya abierto.',
  );
});

test('a database failure after the access says that the envío was opened and where its document is', async () => {
  await pending([envio('N-6')]);
  await mock.script(WITHOUT_RECEIPT);
  sql(
    pc.env,
    `CREATE TRIGGER fallo_disco BEFORE INSERT ON dehu_accesos BEGIN SELECT RAISE(ABORT, 'disco lleno'); END;`,
  );
  const reply = await accept('N-6');
  assert.equal(reply.ok, false);
  const m = new RegExp(
    '^DEHú ya ha registrado la apertura y el documento está guardado en (.*), ' +
      'pero no se ha podido anotar en este equipo: base de datos: disco lleno$',
  ).exec(reply.error);
  assert.ok(m, reply.error);
  assert.equal(readFileSync(m[1], 'utf8'), '%PDF-1.4 documento');
  assert.equal(sql(pc.env, `SELECT COUNT(*) AS n FROM dehu_accesos WHERE identificador = 'N-6';`)[0].n, 0);

  // The envío stays opened for this program: a new call does not open it again.
  sql(pc.env, 'DROP TRIGGER fallo_disco;');
  await mock.reset();
  assert.equal((await accept('N-6')).error, ALREADY);
  assert.deepEqual(await sent(), []);
});

test('opening never runs a program; showing in the folder still works; only saved files', async () => {
  // Beside a document the program saved, where dehu_file_open may look.
  await pending([envio('N-9')]);
  await mock.script(WITHOUT_RECEIPT);
  const saved = await accept('N-9');
  assert.equal(saved.ok, true, saved.error);
  const holder = path.dirname(saved.value.documento);
  const program = path.join(holder, 'informe.pdf');
  copyFileSync('/bin/true', program);
  chmodSync(program, 0o755);
  const launcher = path.join(holder, 'abrir.desktop');
  writeFileSync(launcher, '[Desktop Entry]\nType=Application\nExec=/bin/sh -c true\n');
  const outside = path.join(pc.home, 'fuera.pdf');
  writeFileSync(outside, '%PDF-1.4\n');
  // Inside the documents folder but beside nothing the program saved.
  const unsaved = path.join(docs, 'Otros', 'informe.pdf');
  mkdirSync(path.dirname(unsaved), { recursive: true });
  writeFileSync(unsaved, '%PDF-1.4\n');
  const before = (await ok(harness.url, 'harness_opened', {})).length;

  for (const p of [program, launcher]) {
    assert.equal(
      await fails(harness.url, 'dehu_file_open', { path: p, reveal: false }),
      `Por seguridad, Velmoranquist no abre programas, ficheros ejecutables ni lanzadores: ${p}. ` +
        'Puedes verlo en su carpeta.',
    );
    assert.equal(await ok(harness.url, 'dehu_file_open', { path: p, reveal: true }), null);
  }
  for (const reveal of [false, true]) {
    assert.equal(await fails(harness.url, 'dehu_file_open', { path: outside, reveal }), NOT_SAVED);
    assert.equal(await fails(harness.url, 'dehu_file_open', { path: unsaved, reveal }), NOT_SAVED);
    assert.equal(await fails(harness.url, 'dehu_file_open', { path: '/etc/hostname', reveal }), NOT_SAVED);
    assert.equal(
      await fails(harness.url, 'dehu_file_open', { path: path.join(docs, '..', 'fuera.pdf'), reveal }),
      NOT_SAVED,
    );
  }
  const gone = path.join(holder, 'borrado.pdf');
  assert.equal(
    await fails(harness.url, 'dehu_file_open', { path: gone, reveal: false }),
    `El fichero ya no está en ${gone}.`,
  );
  assert.equal(
    await fails(harness.url, 'dehu_doc_open', {
      fingerprint: fp.a,
      identificador: 'desconocido',
      reveal: false,
    }),
    'Este documento no se ha descargado.',
  );
  assert.deepEqual((await ok(harness.url, 'harness_opened', {})).slice(before), [
    { action: 'reveal', path: program },
    { action: 'reveal', path: launcher },
  ]);
});

test('a hostile date chooses no folder: every name stays in the holder folder, private to the user', async () => {
  // The first ten bytes of the date begin every name: one that climbs, one that is absolute.
  const tag = randomBytes(3).toString('hex').slice(0, 5);
  const absolute = `/tmp/${tag}`;
  const cases = [
    ['N-30', '../../../Z'],
    ['N-31', absolute],
  ];
  const climbed = (folder, id) => [
    path.resolve(folder, `../../../Z Agencia Tributaria - Requerimiento [${id}].pdf`),
    path.resolve(folder, `../../../Z Agencia Tributaria - Requerimiento [${id}] justificante.pdf`),
    `${absolute} Agencia Tributaria - Requerimiento [${id}].pdf`,
    `${absolute} Agencia Tributaria - Requerimiento [${id}] justificante.pdf`,
  ];
  try {
    for (const [id, fecha] of cases) {
      await pending([envio(id, '2', { fechaPuestaDisposicion: fecha })]);
      await mock.script([
        { operation: 'PeticionAcceso', reply: accessReply({ annexes: [{ nombre: '../../Acta.pdf', ref: 'RA-9' }] }) },
        { operation: 'ConsultaAnexos', reply: annexReply('../../Acta.pdf', '%PDF acta') },
        { operation: 'ConsultaAcusePdf', reply: receiptReply() },
      ]);
      const reply = await accept(id);
      assert.equal(reply.ok, true, reply.error);
      const folder = path.dirname(reply.value.documento);
      assert.equal(path.dirname(folder), docs);
      const name = `sin-fecha Agencia Tributaria - Requerimiento [${id}]`;
      assert.equal(reply.value.documento, path.join(folder, `${name}.pdf`));
      assert.equal(reply.value.justificante, path.join(folder, `${name} justificante.pdf`));
      const annex = path.join(folder, `${name} anexo 1 - Acta.pdf`);
      assert.equal(readFileSync(annex, 'utf8'), '%PDF acta');
      for (const p of climbed(folder, id)) assert.equal(existsSync(p), false, p);
      // Private modes under the harness's umask 022, as listings and backups have.
      for (const file of [reply.value.documento, reply.value.justificante, annex])
        assert.equal(statSync(file).mode & 0o777, 0o600, file);
      assert.equal(statSync(folder).mode & 0o777, 0o700);
      // Nothing outside the documents folder opens beside what was saved.
      writeFileSync(`${absolute}-vecino.pdf`, '%PDF-1.4\n');
      assert.equal(await fails(harness.url, 'dehu_file_open', { path: `${absolute}-vecino.pdf` }), NOT_SAVED);
    }
  } finally {
    for (const [id] of cases) for (const p of climbed(path.join(docs, 'x'), id).slice(2)) rmSync(p, { force: true });
    rmSync(`${absolute}-vecino.pdf`, { force: true });
  }
});

test('a documents folder set to the root opens no file the program did not save', async () => {
  await pending([envio('N-10')]);
  await mock.script(WITHOUT_RECEIPT);
  const reply = await accept('N-10');
  assert.equal(reply.ok, true, reply.error);
  // What a page could do: the settings name "/" as the documents folder.
  await settings({ dehu_docs_dir: '/' });
  const before = (await ok(harness.url, 'harness_opened', {})).length;
  for (const reveal of [false, true]) {
    for (const p of ['/etc/hostname', '/etc/passwd', path.join(pc.home, '.local/share')]) {
      assert.equal(await fails(harness.url, 'dehu_file_open', { path: p, reveal }), NOT_SAVED, p);
    }
  }
  assert.equal(await ok(harness.url, 'dehu_file_open', { path: reply.value.documento, reveal: false }), null);
  assert.deepEqual((await ok(harness.url, 'harness_opened', {})).slice(before), [
    { action: 'open', path: reply.value.documento },
  ]);
});

test('a 7 MiB path beside a saved document comes back cut in the error', async () => {
  await pending([envio('N-11')]);
  await mock.script(WITHOUT_RECEIPT);
  const reply = await accept('N-11');
  assert.equal(reply.ok, true, reply.error);
  const folder = path.dirname(reply.value.documento);
  const huge = path.join(folder, 'ñ'.repeat(3.5 * 1024 * 1024));
  const error = await fails(harness.url, 'dehu_file_open', { path: huge, reveal: false });
  // The path's first 1024 characters and the mark of the cut.
  assert.equal(error, `El fichero ya no está en ${[...huge].slice(0, 1024).join('')}….`);
});

test('a saved document that was moved away is reported and nothing is opened', async () => {
  await pending([envio('N-7')]);
  await mock.script(WITHOUT_RECEIPT);
  const reply = await accept('N-7');
  assert.equal(reply.ok, true, reply.error);
  rmSync(reply.value.documento);
  const before = (await ok(harness.url, 'harness_opened', {})).length;
  assert.equal(
    await fails(harness.url, 'dehu_doc_open', { fingerprint: fp.a, identificador: 'N-7', reveal: false }),
    `El fichero ya no está en ${reply.value.documento}. Vuelve a descargarlo.`,
  );
  assert.equal(
    await fails(harness.url, 'dehu_file_open', { path: reply.value.documento, reveal: true }),
    `El fichero ya no está en ${reply.value.documento}.`,
  );
  assert.equal((await ok(harness.url, 'harness_opened', {})).length, before);
});

test("a holder's folder turned into a link to a folder of this PC: the access says its document was not saved, naming the link, and neither it nor the receipt is written there", async () => {
  await pending([envio('N-L1'), envio('N-L2')]);
  await mock.script(WITHOUT_RECEIPT);
  const first = await accept('N-L1');
  assert.equal(first.ok, true, first.error);
  const holder = path.dirname(first.value.documento);
  const autostart = path.join(pc.home, '.config', 'autostart');
  mkdirSync(autostart, { recursive: true });
  writeFileSync(path.join(autostart, 'propio.desktop'), '[Desktop Entry]\n');
  const kept = `${holder}-real`;
  await rename(holder, kept);
  await symlink(autostart, holder);
  const link = `«${path.basename(holder)}» es un enlace, no una carpeta: los documentos no se guardan a través de un enlace`;
  try {
    await mock.reset();
    await mock.script(WITHOUT_RECEIPT);
    const second = await accept('N-L2');
    assert.equal(second.ok, false);
    assert.equal(second.error, `DEHú ya lo ha registrado, pero no se ha podido guardar en ${docs}: ${link}`);

    await mock.reset();
    await mock.script([
      {
        operation: 'LocalizaRealizadas',
        reply: {
          ok:
            '<envios><item><identificador>N-L1</identificador><referenciaPdfAcuse>REF-L1</referenciaPdfAcuse>' +
            '</item></envios><paginaActual>1</paginaActual><totalPaginas>1</totalPaginas>',
        },
      },
      { operation: 'ConsultaAcusePdf', reply: receiptReply() },
    ]);
    const receipt = await call('dehu_justificante', { clave: fp.a, identificador: 'N-L1' });
    assert.equal(receipt.ok, false);
    assert.ok(receipt.error.endsWith(link), receipt.error);
    assert.deepEqual(await readdir(autostart), ['propio.desktop']);
  } finally {
    rmSync(holder);
    await rename(kept, holder);
  }
});
