// The notification check, summary and archive through the harness, against
// the DEHú mock program over HTTPS: the real core signs every request with
// certificates of its scratch user store, and the mock verifies each
// signature with xmlsec1.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import path from 'node:path';
import { scratchHome, invokeHttp, TESTS_DIR, ok, until } from '../support.mjs';
import { startDehuMock, startHarnessForMock, installHolder, sql, q, watch } from '../dehu_support.mjs';
import { OFFICE_PASSWORD } from '../office_support.mjs';

const NO_SIGNER =
  'no hay en este equipo ningún certificado con el que consultar a este titular: marca el certificado de la gestoría en Ajustes';
const STATUS_KEYS = [
  'fingerprint',
  'nif',
  'checked_at',
  'notificaciones',
  'comunicaciones',
  'oldest_ts',
  'items',
  'error',
  'archived',
  'via',
  'known_at',
];
const ITEM_KEYS = [
  'identificador',
  'codigo_origen',
  'tipo',
  'concepto',
  'descripcion',
  'emisor',
  'emisor_raiz',
  'puesta_disposicion',
  'puesta_disposicion_ts',
  'plazo_hasta_ts',
  'seen',
];

let mock;
let pc1;
let harness1;
let fp; // fingerprints by holder name

const check = (fingerprints, force = false, harness = harness1) =>
  ok(harness.url, 'dehu_check', { fingerprints, force });
const summary = (harness = harness1) => ok(harness.url, 'dehu_summary', {});

function setAgency(env, names) {
  const settings = {
    warn_days: 60,
    alert_days: 30,
    critical_days: 15,
    sync_folder: '',
    notify_on_startup: true,
    dehu_gestoria_certs: names.map((n) => fp[n]),
  };
  sql(env, `INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ${q(JSON.stringify(settings))});`);
}

function addClient(env, nif, nombre) {
  sql(
    env,
    `INSERT OR REPLACE INTO dehu_clients (nif, nombre, entidad, enabled, deleted, updated_at, updated_by)
            VALUES (${q(nif)}, ${q(nombre)}, 1, 1, 0, 1, 'prueba');`,
  );
}

function stored(env, key) {
  const rows = sql(env, `SELECT * FROM dehu_status WHERE fingerprint = ${q(key)};`);
  return rows.length ? { ...rows[0], items: JSON.parse(rows[0].items_json) } : null;
}

const localiza = (items, total = null) => ({ localiza: { total, items } });
const rejected = (codigo, descripcion) => ({ rejected: { codigo, descripcion } });

/** Each request the mock received, as "holder tipoEnvio nif", after checking its signature. */
async function signed() {
  const names = Object.fromEntries(Object.entries(fp).map(([n, f]) => [f, n]));
  return (await mock.requests()).map((r) => {
    assert.equal(r.problem, '', JSON.stringify(r));
    assert.ok(r.signature_valid && r.timestamp_valid, JSON.stringify(r));
    assert.equal(r.path, '/ws/v2/lema');
    return `${names[r.fingerprint]} ${r.tipoEnvio} ${r.nif}`;
  });
}

before(async () => {
  mock = await startDehuMock();
  fp = Object.fromEntries(mock.holders.map((h) => [h.name, h.fingerprint]));
  pc1 = scratchHome();
  for (const h of mock.holders) installHolder(pc1.env, h);
  harness1 = await startHarnessForMock(pc1.env, mock, ['--dehu-timeout-ms', '1500']);
});

after(() => {
  harness1?.stop();
  mock?.stop();
  pc1?.cleanup();
});

beforeEach(async () => {
  await mock.reset();
  setAgency(pc1.env, []);
});

test('a holder with pending items: statuses and items stored, the summary counting them', async () => {
  watch(pc1.env, fp.a);
  await mock.script([
    {
      fingerprint: fp.a,
      tipoEnvio: '2',
      reply: localiza(
        [
          {
            identificador: 'N-2',
            codigoOrigen: 'E04921401',
            tipoEnvio: '2',
            concepto: 'Requerimiento',
            organismoEmisor: 'Agencia Tributaria',
            organismoEmisorRaiz: 'Ministerio de Hacienda',
            fechaPuestaDisposicion: '2024-05-02T10:00:00+02:00',
          },
          {
            identificador: 'N-1',
            tipoEnvio: '2',
            concepto: 'Sanción & recargo',
            descripcion: 'Expediente 1',
            organismoEmisor: 'Dirección General de Tráfico',
            fechaPuestaDisposicion: '2024-05-01T10:00:00+02:00',
          },
        ],
        ' 40 ',
      ),
    },
    {
      fingerprint: fp.a,
      tipoEnvio: '1',
      reply: localiza([{ identificador: 'C-1', concepto: 'Aviso', fechaPuestaDisposicion: '2024-05-03T08:00:00Z' }]),
    },
  ]);
  const reply = await check([fp.a.toLowerCase()]);
  assert.equal(reply.length, 1);
  const s = reply[0];
  assert.deepEqual(Object.keys(s), STATUS_KEYS);
  assert.deepEqual(Object.keys(s.items[0]), ITEM_KEYS);
  assert.equal(s.fingerprint, fp.a);
  assert.equal(s.nif, '12345678Z');
  assert.equal(s.error, null);
  assert.equal(s.via, fp.a);
  assert.equal(s.notificaciones, 40);
  assert.equal(s.comunicaciones, 1);
  assert.deepEqual(
    s.items.map((i) => [i.identificador, i.tipo, i.emisor]),
    [
      ['N-1', 'notificacion', 'Dirección General de Tráfico'],
      ['N-2', 'notificacion', 'Agencia Tributaria'],
      ['C-1', 'comunicacion', 'Organismo desconocido'],
    ],
  );
  assert.equal(s.items[0].concepto, 'Sanción & recargo');
  assert.equal(s.items[0].puesta_disposicion_ts, 1714550400);
  assert.equal(s.items[0].plazo_hasta_ts, 1714550400 + 864000);
  assert.equal(s.items[2].plazo_hasta_ts, null);
  assert.equal(s.oldest_ts, 1714550400);
  assert.deepEqual(await signed(), ['a 2 12345678Z', 'a 1 12345678Z']);

  const row = stored(pc1.env, fp.a);
  assert.equal(row.checked_at, s.checked_at);
  assert.equal(row.notificaciones, 40);
  assert.equal(row.via, fp.a);
  assert.equal(row.error, null);
  assert.deepEqual(row.items, s.items);
  assert.deepEqual(await summary(), {
    checked: 1,
    with_pending: 1,
    pending: 3,
    errors: 0,
    last_checked_at: s.checked_at,
  });
});

test('a holder whose first certificate is refused with 4102 and whose second answers', async () => {
  addClient(pc1.env, 'B12345678', 'Cliente Sociedad Limitada');
  setAgency(pc1.env, ['b', 'c']);
  await mock.script([
    { fingerprint: fp.b, reply: rejected('4102', 'El titular no está dado de alta') },
    { fingerprint: fp.c, tipoEnvio: '2', reply: localiza([{ identificador: 'CL-1', tipoEnvio: '2' }]) },
  ]);
  const [s] = await check(['NIF:B12345678']);
  assert.equal(s.fingerprint, 'NIF:B12345678');
  assert.equal(s.error, null);
  assert.equal(s.via, fp.c);
  assert.deepEqual(
    s.items.map((i) => i.identificador),
    ['CL-1'],
  );
  assert.deepEqual(await signed(), ['b 2 B12345678', 'c 2 B12345678', 'c 1 B12345678']);
  assert.equal(stored(pc1.env, 'NIF:B12345678').via, fp.c);

  // The certificate that answered is tried first next time.
  await mock.reset();
  await check(['NIF:B12345678']);
  assert.deepEqual(await signed(), ['c 2 B12345678', 'c 1 B12345678']);
});

test('a holder without certificates is answered without a query and not stored', async () => {
  addClient(pc1.env, 'X1234567L', 'Cliente Sin Certificado');
  const reply = await check(['NIF:x1234567l']);
  assert.equal(reply.length, 1);
  assert.equal(reply[0].fingerprint, 'NIF:X1234567L');
  assert.equal(reply[0].error, NO_SIGNER);
  assert.equal(reply[0].via, null);
  assert.deepEqual(reply[0].items, []);
  assert.deepEqual(await mock.requests(), []);
  assert.equal(stored(pc1.env, 'NIF:X1234567L'), null);
});

test('a SOAP fault ends the check of that holder only', async () => {
  watch(pc1.env, fp.d);
  setAgency(pc1.env, ['b']); // tried first, and the fault stops there
  await mock.script([
    { fingerprint: fp.b, reply: { fault: { code: 'soap:Server', string: 'Error interno del servicio' } } },
  ]);
  const [s] = await check([fp.d]);
  assert.equal(s.error, 'DEHú ha devuelto un error: soap:Server Error interno del servicio');
  assert.deepEqual(s.items, []);
  assert.equal(s.notificaciones, 0);
  assert.equal(s.via, null);
  assert.deepEqual(await signed(), ['b 2 22222222J']);
  assert.equal(stored(pc1.env, fp.d).error, s.error);
  assert.equal((await summary()).errors, 1);
});

test('a service that does not answer in time', async () => {
  watch(pc1.env, fp.c);
  await mock.script([{ fingerprint: fp.c, delay_ms: 4000, reply: localiza([]) }]);
  const [s] = await check([fp.c]);
  assert.equal(s.error, 'no se ha podido conectar con DEHú: se ha agotado el tiempo de espera');
  assert.equal(stored(pc1.env, fp.c).error, s.error);
  assert.deepEqual(await signed(), ['c 2 11111111H']);
});

test('a reply with an unreadable date keeps the text and sorts the item first', async () => {
  watch(pc1.env, fp.b);
  await mock.script([
    {
      fingerprint: fp.b,
      tipoEnvio: '2',
      reply: localiza([
        { identificador: 'B-ok', tipoEnvio: '2', fechaPuestaDisposicion: '2024-05-01T10:00:00+02:00' },
        { identificador: 'B-raro', tipoEnvio: '2', fechaPuestaDisposicion: 'el martes que viene' },
      ]),
    },
  ]);
  const [s] = await check([fp.b]);
  assert.equal(s.error, null);
  assert.deepEqual(
    s.items.map((i) => [i.identificador, i.puesta_disposicion, i.puesta_disposicion_ts, i.plazo_hasta_ts]),
    [
      ['B-raro', 'el martes que viene', 0, null],
      ['B-ok', '2024-05-01T10:00:00+02:00', 1714550400, 1714550400 + 864000],
    ],
  );
  assert.equal(s.oldest_ts, null);
});

test('a forced check within a week of a 4102 refusal reuses the stored status', async () => {
  watch(pc1.env, fp.a);
  watch(pc1.env, fp.d);
  addClient(pc1.env, 'X1234567L', 'Cliente Sin Certificado');
  const refuseD = async () => {
    await mock.reset();
    await mock.script([{ fingerprint: fp.d, reply: rejected('4102', 'No dado de alta') }]);
  };
  await refuseD();
  const [refused] = await check([fp.d]);
  assert.equal(refused.error, 'DEHú ha rechazado la consulta (4102): No dado de alta');
  const before = stored(pc1.env, fp.d);

  await refuseD();
  const reply = await check([fp.a, 'NIF:X1234567L', fp.d], true);
  // Not queryable, then reused, then fresh.
  assert.deepEqual(
    reply.map((s) => s.fingerprint),
    ['NIF:X1234567L', fp.d, fp.a],
  );
  assert.deepEqual(reply[1], refused);
  assert.deepEqual(await signed(), ['a 2 12345678Z', 'a 1 12345678Z']);
  assert.deepEqual(stored(pc1.env, fp.d), before);

  // Without force, or once the refusal is older than a week, it is asked again.
  await refuseD();
  await check([fp.d], false);
  assert.deepEqual(await signed(), ['d 2 22222222J']);
  sql(pc1.env, `UPDATE dehu_status SET checked_at = checked_at - 604800 WHERE fingerprint = ${q(fp.d)};`);
  await refuseD();
  await check([fp.d], true);
  assert.deepEqual(await signed(), ['d 2 22222222J']);
});

test('two checks started together both complete', async () => {
  watch(pc1.env, fp.a);
  watch(pc1.env, fp.b);
  await mock.script([{ fingerprint: fp.a, delay_ms: 300, reply: localiza([]) }]);
  const [ra, rb] = await Promise.all([check([fp.a]), check([fp.b])]);
  assert.equal(ra[0].fingerprint, fp.a);
  assert.equal(rb[0].fingerprint, fp.b);
  assert.equal((await mock.requests()).length, 4);
});

test('archive and un-archive reach a second PC through the vault', async () => {
  const vaultFolder = mkdtempSync(path.join(path.dirname(pc1.home), 'vault-'));
  const password = OFFICE_PASSWORD;
  const pc2 = scratchHome();
  let harness2;
  try {
    installHolder(pc2.env, mock.holder.a);
    harness2 = await startHarnessForMock(pc2.env, mock);
    await ok(harness1.url, 'harness_vault_open', { folder: vaultFolder, password, create: true });
    await ok(harness2.url, 'harness_vault_open', { folder: vaultFolder, password, create: false });

    // Both PCs watch the same holder with three pending items.
    await mock.script([
      {
        fingerprint: fp.a,
        tipoEnvio: '2',
        reply: localiza([{ identificador: 'N-1' }, { identificador: 'N-2' }, { identificador: 'N-3' }]),
      },
    ]);
    watch(pc1.env, fp.a);
    watch(pc2.env, fp.a);
    await check([fp.a], false, harness1);
    await check([fp.a], false, harness2);
    const pending = async (h) => (await summary(h)).pending;
    assert.equal(await pending(harness1), 3);
    assert.equal(await pending(harness2), 3);

    // The first PC archives one item (the key in lower case is stored upper-cased).
    assert.equal(await ok(harness1.url, 'dehu_archive', { items: [['N-2', fp.a.toLowerCase()]], archived: true }), 1);
    assert.equal(await pending(harness1), 2);
    const shared = spawnSync(
      '/usr/bin/python3',
      [path.join(TESTS_DIR, 'tools', 'vault_tool.py'), 'read', vaultFolder],
      {
        input: password,
        encoding: 'utf8',
      },
    );
    assert.equal(shared.status, 0, shared.stderr);
    const marks = JSON.parse(shared.stdout).dehu_seen;
    assert.equal(marks.length, 1);
    assert.equal(marks[0].identificador, 'N-2');
    assert.equal(marks[0].fingerprint, fp.a);
    assert.equal(marks[0].seen, true);

    // The second PC's next archive pass (an empty one) brings the mark in.
    assert.equal(await ok(harness2.url, 'dehu_archive', { items: [], archived: true }), 0);
    assert.equal(await pending(harness2), 2);
    const [again] = await check([fp.a], false, harness2);
    assert.equal(again.items.length, 3);
    assert.equal((await summary(harness2)).pending, 2);

    // Un-archived on the second PC once its clock has passed the first PC's
    // mark, it is pending again on the first.
    await until(() => Math.floor(Date.now() / 1000) > marks[0].at, { what: 'the clock past the first mark' });
    assert.equal(await ok(harness2.url, 'dehu_archive', { items: [['N-2', fp.a]], archived: false }), 1);
    assert.equal(await pending(harness2), 3);
    assert.equal(await ok(harness1.url, 'dehu_archive', { items: [], archived: false }), 0);
    assert.equal(await pending(harness1), 3);
    assert.deepEqual(sql(pc1.env, 'SELECT identificador, fingerprint, seen FROM dehu_seen;'), [
      { identificador: 'N-2', fingerprint: fp.a, seen: 0 },
    ]);
  } finally {
    harness2?.stop();
    pc2.cleanup();
  }
});

const UNAVAILABLE = 'no se ha podido conectar con DEHú: HTTP 503 Service Unavailable';
const TOO_LARGE =
  'no se ha podido conectar con DEHú: la respuesta ocupa más de 128 MiB, mucho más que cualquier respuesta real de DEHú; no se ha leído';

test('the service down hides nothing known: the last good items stay, with their time and the failure', async () => {
  watch(pc1.env, fp.b);
  await mock.script([
    { fingerprint: fp.b, tipoEnvio: '2', reply: localiza([{ identificador: 'K-1', tipoEnvio: '2' }], 13) },
    { fingerprint: fp.b, tipoEnvio: '1', reply: localiza([{ identificador: 'K-2' }]) },
  ]);
  const [good] = await check([fp.b]);
  assert.equal(good.error, null);
  assert.equal(good.known_at, good.checked_at);
  const known = await summary();
  const html = '<!DOCTYPE html><html><head><title>503</title></head><body>Servicio no disponible</body></html>';
  // Error statuses whose bodies are no SOAP envelope: a server's HTML page, other XML, a bare body.
  for (const reply of [
    { http: { status: 503, content_type: 'text/html', body: html } },
    { http: { status: 503, content_type: 'text/xml', body: '<error>mantenimiento</error>' } },
    { http: { status: 503, content_type: 'text/plain', body: 'mantenimiento' } },
  ]) {
    await mock.reset();
    await mock.script([{ fingerprint: fp.b, reply }]);
    const [down] = await check([fp.b]);
    assert.equal(down.error, UNAVAILABLE, JSON.stringify(reply));
    assert.ok(down.checked_at >= good.checked_at);
    assert.equal(down.known_at, good.checked_at);
    assert.deepEqual(
      down.items.map((i) => i.identificador),
      ['K-1', 'K-2'],
    );
    assert.equal(down.notificaciones, 13);
    assert.equal(down.via, fp.b);
    const row = stored(pc1.env, fp.b);
    assert.equal(row.error, UNAVAILABLE);
    assert.equal(row.known_at, good.checked_at);
    assert.equal(row.items.length, 2);
  }
  // The counts and the badge still count what is known, and the failure.
  const after = await summary();
  assert.equal(after.pending, known.pending);
  assert.equal(after.with_pending, known.with_pending);
  assert.equal(after.errors, known.errors + 1);
  // A SOAP fault sent with an error status is still the service's answer.
  await mock.reset();
  await mock.script([{ fingerprint: fp.b, reply: { fault: { code: 'soap:Server', string: 'Caído', status: 503 } } }]);
  const [fault] = await check([fp.b]);
  assert.equal(fault.error, 'DEHú ha devuelto un error: soap:Server Caído');
  assert.equal(fault.items.length, 2);
});

test('replies larger than any real one are refused without reading them', async () => {
  // A harness with the default time-out: the refusal, not the clock, ends these.
  const pc3 = scratchHome();
  installHolder(pc3.env, mock.holder.a);
  const harness3 = await startHarnessForMock(pc3.env, mock);
  try {
    watch(pc3.env, fp.a);
    for (const [bytes, chunked] of [
      [1.5 * 1024 ** 3, false], // announced: refused at its headers
      [130 * 1024 ** 2, true], // not announced: refused at its 128th MiB
    ]) {
      await mock.reset();
      await mock.script([{ fingerprint: fp.a, reply: { huge: { bytes, chunked } } }]);
      const [s] = await check([fp.a], false, harness3);
      assert.equal(s.error, TOO_LARGE, `${bytes} ${chunked}`);
      assert.deepEqual(s.items, []);
    }
    // A padded reply of an ordinary size is read.
    await mock.reset();
    await mock.script([{ fingerprint: fp.a, reply: { huge: { bytes: 1024 ** 2, chunked: true } } }]);
    const [fine] = await check([fp.a], false, harness3);
    assert.equal(fine.error, null);
  } finally {
    harness3.stop();
    pc3.cleanup();
  }
});

test('5,000 pending notifications: the status keeps 500 of them and counts them all', async () => {
  const pc3 = scratchHome();
  installHolder(pc3.env, mock.holder.a);
  const harness3 = await startHarnessForMock(pc3.env, mock);
  try {
    watch(pc3.env, fp.a);
    await mock.script([
      { fingerprint: fp.a, tipoEnvio: '2', reply: { localiza: { items: [], generate: 5000 } } },
      { fingerprint: fp.a, tipoEnvio: '1', reply: localiza([{ identificador: 'C-1' }]) },
    ]);
    const [s] = await check([fp.a], false, harness3);
    assert.equal(s.error, null);
    assert.equal(s.notificaciones, 5000);
    assert.equal(s.comunicaciones, 1);
    assert.equal(s.items.length, 501);
    const kept = s.items.filter((i) => i.tipo === 'notificacion').map((i) => i.identificador);
    assert.equal(kept.length, 500);
    assert.equal(kept[0], 'G-0000001');
    assert.equal(kept.at(-1), 'G-0000500');
    assert.equal(stored(pc3.env, fp.a).items.length, 501);
    const list = await ok(harness3.url, 'certificates_list', {});
    const row = list.certificates.find((r) => r.fingerprint === fp.a);
    assert.equal(row.dehu.items.length, 501);
  } finally {
    harness3.stop();
    pc3.cleanup();
  }
});

test('argument errors of the three commands', async () => {
  const call = async (cmd, args) => (await invokeHttp(harness1.url, cmd, args)).body;
  assert.deepEqual(await call('dehu_check', { fingerprints: [] }), {
    ok: false,
    error: 'invalid args `force` for command `dehu_check`: command dehu_check missing required key force',
  });
  assert.deepEqual(await call('dehu_check', { fingerprints: [], force: null }), {
    ok: false,
    error: 'invalid args `force` for command `dehu_check`: invalid type: null, expected a boolean',
  });
  assert.deepEqual(await call('dehu_check', { fingerprints: [], force: true }), { ok: true, value: [] });
  assert.deepEqual(await call('dehu_archive', { items: [['solo']], archived: true }), {
    ok: false,
    error: 'invalid args `items` for command `dehu_archive`: invalid length 1, expected a tuple of size 2',
  });
  assert.deepEqual((await call('dehu_summary', { extra: 1 })).ok, true);
});
