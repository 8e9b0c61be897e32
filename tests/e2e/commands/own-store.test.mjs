// This PC's own store at start: a data folder that is full or read-only, a
// start killed after the damaged store was set aside, a set-aside cut
// between its renames, another store's log beside the store. Through the
// harness, with real SQLite files on a small file system of their own and
// real kills; the files are read back with the sqlite3 program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import path from 'node:path';
import {
  APP_ID,
  haveStrace,
  killedAtRename,
  run,
  scratchHome,
  smallDataFolder,
  systemMessage,
  until,
} from '../support.mjs';
import { metaRecord, startPc } from '../office_support.mjs';

const FP = 'D4'.repeat(32);

/** A start of the harness on `env` that is expected to end by itself: its status and what it wrote. */
function startThatEnds(env) {
  const r = spawnSync(process.env.VQ_HARNESS, ['--port', '0'], { env, encoding: 'utf8', timeout: 20000 });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

/** Ends a PC's harness with SIGKILL, as a crash or a power cut ends a run. */
async function kill(pc) {
  const child = pc.harness.child;
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await exited;
}

// SQLite's own English, which never reaches the user.
const SQLITE_ENGLISH = /database|disk is full|unable to open|readonly|attempt to write|panicked at/i;

test('a full or read-only data folder at start: the harness says so in Spanish, ends without a panic, and once the fault is gone nothing is lost', async (t) => {
  const cases = [
    {
      what: 'full',
      make: (small) => small.fillUp(),
      undo: (small) => small.free(),
      text: (data) =>
        `Velmoranquist no puede abrirse: la carpeta de datos ${data} está llena: libera espacio y vuelve a abrir el programa.`,
    },
    {
      what: 'read-only',
      make: (small, data) =>
        until(() => spawnSync('mount', ['-o', 'remount,ro', data]).status === 0, {
          timeout: 10000,
          what: 'the data folder read-only',
        }),
      undo: (small, data) => run('mount', ['-o', 'remount,rw', data]),
      text: (data) =>
        `Velmoranquist no puede abrirse: en la carpeta de datos ${data} no se puede escribir (${systemMessage(30)}): ` +
        'pide permiso de escritura en ella (o quita la protección contra escritura del disco) y vuelve a abrir el ' +
        'programa.',
    },
  ];
  for (const { what, make, undo, text } of cases) {
    const home = scratchHome();
    const folder = smallDataFolder(home, '2m', t);
    if (!folder) return;
    const { data, small } = folder;
    let pc;
    try {
      pc = await startPc({ name: 'pc-a', home });
      await pc.ok('meta_save', { meta: metaRecord(FP, { alias: 'antes del fallo', notes: 'en el registro' }) });
      await pc.halt();
      // Closed as the window closes it: the log and the shared-memory file gone.
      run('sqlite3', [pc.database, 'PRAGMA wal_checkpoint(TRUNCATE);']);
      assert.ok(!fs.existsSync(`${pc.database}-shm`), what);
      await make(small, data);

      const ended = startThatEnds(pc.env);
      assert.equal(ended.status, 1, `${what}: ${ended.signal ?? ''} ${ended.stderr}`);
      assert.equal(ended.stderr.trim(), text(data), what);
      assert.doesNotMatch(ended.stderr, SQLITE_ENGLISH, what);

      undo(small, data);
      await pc.restart();
      await pc.ok('settings_get');
      assert.equal(
        run('sqlite3', [pc.database, `SELECT alias || '|' || notes FROM cert_meta WHERE fingerprint = '${FP}';`]),
        'antes del fallo|en el registro\n',
        what,
      );
      assert.deepEqual(
        fs.readdirSync(data).filter((n) => n.startsWith('velmoranquist-apartada-')),
        [],
        `${what}: nothing set aside`,
      );
    } finally {
      await pc?.stop();
      small.unmount();
      home.cleanup();
    }
  }
});

const setAsideNames = (data) =>
  fs
    .readdirSync(data)
    .filter((n) => n.startsWith('velmoranquist-apartada-'))
    .sort();
const SET_ASIDE_NAME = /^velmoranquist-apartada-\d{4}-\d{2}-\d{2}-\d{6}(-\d+)?\.sqlite$/;
const aliasIn = (file) => run('sqlite3', [file, `SELECT alias FROM cert_meta WHERE fingerprint = '${FP}';`]).trim();

/** A PC whose store holds one alias, then ends. */
async function pcWithAlias(alias) {
  const pc = await startPc({ name: 'pc-a' });
  await pc.ok('meta_save', { meta: metaRecord(FP, { alias }) });
  await pc.halt();
  return pc;
}

test('starts killed after the damaged store was set aside: the next start still gives the notice, once', async () => {
  const pc = await pcWithAlias('del almacén dañado');
  try {
    fs.writeFileSync(`${pc.database}-damaged`, '');
    // Killed at once, then a little later each time: some before the set-aside, some after it.
    for (const ms of [0, 20, 40, 60, 80, 100, 150, 200, 300, 500]) {
      const child = spawn(process.env.VQ_HARNESS, ['--port', '0'], { env: pc.env, stdio: 'ignore' });
      const exited = new Promise((resolve) => child.once('exit', resolve));
      await new Promise((resolve) => setTimeout(resolve, ms));
      child.kill('SIGKILL');
      await exited;
    }
    await pc.restart();
    const names = setAsideNames(pc.data).filter((n) => SET_ASIDE_NAME.test(n));
    assert.equal(names.length, 1, names.join(', '));
    const notice = (await pc.ok('vault_status')).store_notice;
    assert.ok(notice?.includes(` en ${path.join(pc.data, names[0])}, `), notice);
    assert.equal(aliasIn(path.join(pc.data, names[0])), 'del almacén dañado', 'the copy holds the data');
    // Shown once: the next start is a plain one.
    await pc.restart();
    assert.equal((await pc.ok('vault_status')).store_notice, undefined);
  } finally {
    await pc.stop();
  }
});

test('a set-aside cut between its renames: a log or a mark without its store is set aside too, and the notice names the copy that holds the data', async () => {
  const cases = [
    {
      what: 'the store moved, its log left at its name',
      cut: (pc, copy) => fs.renameSync(pc.database, copy),
      // The log went on its own: it is the copy that holds the last writes.
      holder: (names) => names.find((n) => n.endsWith('.sqlite-wal') && !names.includes(n.slice(0, -4))),
    },
    {
      what: 'everything moved, the damage mark left',
      cut: (pc, copy) => {
        for (const suffix of ['-wal', '-shm', '']) fs.renameSync(pc.database + suffix, copy + suffix);
        fs.writeFileSync(`${pc.database}-damaged`, '');
      },
      holder: (names, copy) => path.basename(copy),
    },
  ];
  for (const { what, cut, holder } of cases) {
    const pc = await startPc({ name: 'pc-a' });
    try {
      await pc.ok('meta_save', { meta: metaRecord(FP, { alias: 'en el registro' }) });
      await kill(pc);
      assert.ok(fs.statSync(`${pc.database}-wal`).size > 0, `${what}: the last write is in the log`);
      const copy = path.join(pc.data, 'velmoranquist-apartada-2026-01-02-030405.sqlite');
      cut(pc, copy);
      await pc.restart();

      const names = setAsideNames(pc.data);
      const named = holder(names, copy);
      assert.ok(named, `${what}: ${names.join(', ')}`);
      const notice = (await pc.ok('vault_status')).store_notice;
      assert.ok(notice?.includes(` en ${path.join(pc.data, named)}, `), `${what}: ${notice}`);
      assert.ok(fs.existsSync(path.join(pc.data, named)), `${what}: the copy named is there`);
      // The new store took nothing of the old log.
      assert.equal(aliasIn(pc.database), '', what);
      assert.ok(!fs.existsSync(`${pc.database}-damaged`), what);
    } finally {
      await pc.stop();
    }
  }
});

// The set-aside's renames in order: the note, the log, the shared-memory
// file, the journal (none here), the store, its identity, the note done. A
// start killed at each after the first; the next start finishes the
// set-aside into the same copy.
test('a set-aside killed between its renames: the next start finishes it into one copy, log and all', async (t) => {
  if (!haveStrace) return t.skip('strace is not installed (scripts/install-deps installs it)');
  for (const n of [2, 3, 4, 5, 6, 7]) {
    const pc = await startPc({ name: 'pc-a' });
    try {
      await pc.ok('meta_save', { meta: metaRecord(FP, { alias: 'en el registro' }) });
      await kill(pc);
      const log = fs.readFileSync(`${pc.database}-wal`);
      fs.writeFileSync(`${pc.database}-damaged`, '');
      const killed = spawnSync(
        killedAtRename(n)[0],
        [...killedAtRename(n).slice(1), process.env.VQ_HARNESS, '--port', '0'],
        {
          env: pc.env,
          encoding: 'utf8',
          timeout: 20000,
        },
      );
      assert.equal(killed.signal, 'SIGKILL', `killed at rename ${n}: ${killed.status} ${killed.stderr}`);
      await pc.restart();

      const names = setAsideNames(pc.data).filter((name) => SET_ASIDE_NAME.test(name));
      assert.equal(names.length, 1, `killed at rename ${n}: ${setAsideNames(pc.data).join(', ')}`);
      const copy = path.join(pc.data, names[0]);
      assert.deepEqual(fs.readFileSync(`${copy}-wal`), log, `killed at rename ${n}: the log went with its store`);
      assert.equal(aliasIn(copy), 'en el registro', `killed at rename ${n}: the copy holds the data`);
      const notice = (await pc.ok('vault_status')).store_notice;
      assert.ok(notice?.includes(` en ${copy}, `), `killed at rename ${n}: ${notice}`);
      assert.equal(aliasIn(pc.database), '', `killed at rename ${n}: a new store`);
    } finally {
      await pc.stop();
    }
  }
});

test("another store's log beside this PC's store: the store is set aside with the notice and nothing of it reaches the list; an ordinary crash's log is kept", async () => {
  const other = await startPc({ name: 'pc-b' });
  const pc = await pcWithAlias('de este equipo');
  try {
    // A crash of this PC's own run: its log is its own, nothing is set aside.
    await pc.restart();
    await pc.ok('meta_save', { meta: metaRecord(FP, { alias: 'antes del corte' }) });
    await kill(pc);
    await pc.restart();
    assert.equal((await pc.ok('vault_status')).store_notice, undefined, 'an ordinary crash');
    assert.equal(aliasIn(pc.database), 'antes del corte', 'the crashed run’s last write kept');
    await pc.ok('meta_save', { meta: metaRecord(FP, { alias: 'otra vez' }) });
    await kill(pc);

    // The other PC's last writes, in its log, copied over this PC's log.
    await other.halt();
    run('sqlite3', [other.database, 'PRAGMA wal_checkpoint(TRUNCATE);']);
    await other.restart();
    await other.ok('meta_save', { meta: metaRecord(FP, { alias: 'de otro equipo' }) });
    await kill(other);
    for (const suffix of ['-wal', '-shm']) fs.copyFileSync(other.database + suffix, pc.database + suffix);
    await pc.restart();

    const names = setAsideNames(pc.data).filter((n) => SET_ASIDE_NAME.test(n));
    assert.equal(names.length, 1, names.join(', '));
    const notice = (await pc.ok('vault_status')).store_notice;
    assert.ok(notice?.includes(` en ${path.join(pc.data, names[0])}, `), notice);
    assert.equal(aliasIn(pc.database), '', 'the new store holds nothing of either');
    // The copy is kept whole: with the other log beside it, as it was found.
    assert.deepEqual(fs.readFileSync(path.join(pc.data, `${names[0]}-wal`)), fs.readFileSync(`${other.database}-wal`));
  } finally {
    await pc.stop();
    await other.stop();
  }
});

test('a data folder on a disk that comes back with another device number: the crashed run’s own log is still its own', async (t) => {
  if (process.getuid?.() !== 0) return t.skip('mounting a disk image needs root');
  const home = scratchHome();
  const data = path.join(home.env.XDG_DATA_HOME, APP_ID);
  fs.mkdirSync(data, { recursive: true });
  const image = path.join(home.home, 'disco.img');
  const spare = path.join(home.home, 'otro.img');
  for (const file of [image, spare]) {
    fs.writeFileSync(file, '');
    fs.truncateSync(file, 16 << 20);
  }
  if (
    spawnSync('mkfs.ext4', ['-q', '-F', image]).status !== 0 ||
    spawnSync('mount', ['-o', 'loop', image, data]).status !== 0
  ) {
    home.cleanup();
    return t.skip('no disk image can be made and mounted on a loop device here');
  }
  let held = '';
  const pc = await startPc({ name: 'pc-a', home });
  try {
    await pc.ok('meta_save', { meta: metaRecord(FP, { alias: 'antes del corte' }) });
    await kill(pc);
    // The disk mounted again on another loop device, as a disk or a network
    // home can come back after a restart: same files, another device number.
    const before = fs.statSync(data).dev;
    // The files of a run just ended are released a moment later.
    await until(() => spawnSync('umount', [data]).status === 0, { timeout: 10000, what: 'the disk unmounted' });
    held = run('losetup', ['-f', '--show', spare]).trim();
    run('mount', ['-o', 'loop', image, data]);
    assert.notEqual(fs.statSync(data).dev, before, 'the disk came back with another device number');
    assert.ok(fs.statSync(`${pc.database}-wal`).size > 32, 'the crashed run left its log');

    await pc.restart();
    assert.equal((await pc.ok('vault_status')).store_notice, undefined);
    assert.deepEqual(setAsideNames(pc.data), []);
    assert.equal(aliasIn(pc.database), 'antes del corte');
  } finally {
    await pc.stop();
    spawnSync('umount', ['-l', data]);
    if (held) spawnSync('losetup', ['-d', held]);
    home.cleanup();
  }
});
