// The frame of the pages in headless Chromium through the harness: routes and
// the active entry, reloads in place, the error page, the pending badge, the
// footer, the update banner's phases and the error reports. Calls that the
// core does not answer yet (dehu_summary with a count, the updater) are
// answered in the page's command channel by the test where a reply is needed;
// every other call reaches the real core.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { scratchHome, startHarness, pageSuite, APP_VERSION, okReply, failReply, until } from '../support.mjs';
import { routes } from '../../../ui/src/routes.js';
import { layoutTexts as L } from '../../../ui/src/strings/layout.js';
import { errorTexts } from '../../../ui/src/strings/error.js';

const suite = pageSuite(async () => {
  const scratch = scratchHome();
  const harness = await startHarness(scratch.env);
  return {
    url: harness.url,
    stop() {
      harness.stop();
      scratch.cleanup();
    },
  };
});

/**
 * Opens `path` with every command call recorded in `calls`; `replies` maps a
 * call name to an envelope, or to a function of (args, page) giving one (or a
 * promise of one), which the page receives in place of the core's answer.
 */
const openApp = (path, replies = {}) => suite.open(path, { replies });

/** A reply the test gives later: `reply` is the stub, `release(envelope)` answers. */
function held() {
  let release;
  const answered = new Promise((r) => (release = r));
  let seen;
  const arrived = new Promise((r) => (seen = r));
  return {
    reply: (args) => {
      seen(args);
      return answered;
    },
    arrived,
    release: (envelope) => release(envelope),
  };
}

const heading = (page) => page.locator('main h1').first();
const navEntry = (page, name) => page.getByRole('navigation').getByRole('link', { name, exact: true });
async function activeEntries(page) {
  return page.locator('aside a[aria-current=page]').allTextContents();
}

// The titles of the pages as the texts give them; a page not named here is
// still visited (it has a title of its own, not the error page's).
const TITLES = {
  '/': 'Certificados',
  '/notificaciones': 'Notificaciones',
  '/notificaciones/abiertas': 'Ya abiertas en DEHú',
  '/documentos': 'Documentos de DEHú',
  '/sincronizacion': 'Sincronización',
  '/ajustes': 'Ajustes',
  '/acerca': 'Acerca de Velmoranquist',
  '/novedades': 'Novedades',
};
// The side-bar entries as the string table gives them, in order (their texts
// are checked in ui/tests/shell.test.js): a new entry needs no edit here.
const NAV_LABELS = L.nav.map((e) => e.label);
// The side-bar entry a path lights: the footer for the release notes, else
// the navigation entry with the longest path that leads to it.
function activeFor(path) {
  if (path.startsWith(L.footerPath)) return L.footer(APP_VERSION);
  const under = (p) => p === '/' || path === p || path.startsWith(`${p}/`);
  return L.nav
    .filter((e) => (e.path === '/' ? path === '/' : under(e.path)))
    .sort((a, b) => b.path.length - a.path.length)[0]?.label;
}

test('each route shows its page inside the layout, with its entry active', async () => {
  const { page } = await openApp('/');
  assert.ok(routes.length >= Object.keys(TITLES).length);
  for (const { path } of routes) {
    await page.goto(new URL(path, suite.harness.url).href);
    const title = TITLES[path];
    if (title) await heading(page).filter({ hasText: title }).waitFor();
    else await heading(page).waitFor();
    assert.equal(await page.getByText(errorTexts.notFound(path)).count(), 0, `${path} is a page`);
    await page.getByText(`Versión ${APP_VERSION} · novedades`).waitFor();
    assert.deepEqual(await activeEntries(page), [activeFor(path)], path);
  }
  assert.deepEqual(await page.getByRole('navigation').getByRole('link').allTextContents(), NAV_LABELS);
  assert.equal(await page.locator('aside .brand').textContent(), 'Velmoranquist');
  assert.equal(await page.locator('a[href="/notificaciones/abiertas"]').count(), 0, 'no link leads there');
  await page.close();
});

test('links and the history move between pages without loading the document again', async () => {
  const { page, calls } = await openApp('/');
  await heading(page).filter({ hasText: 'Certificados' }).waitFor();
  await page.evaluate(() => (window.__sameDocument = true));
  const startCalls = () => calls.filter((c) => c.cmd === 'vault_status').length;
  assert.equal(startCalls(), 1);

  await navEntry(page, 'Notificaciones').click();
  await heading(page).filter({ hasText: 'Notificaciones' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/notificaciones');
  assert.deepEqual(await activeEntries(page), ['Notificaciones']);

  // Resting on a link loads its page's code ahead of the click.
  const chunk = page.waitForRequest(/\/_app\/immutable\/AcercaPage-[^/]*\.js$/);
  await navEntry(page, 'Acerca de').hover();
  await chunk;
  assert.equal(new URL(page.url()).pathname, '/notificaciones', 'resting on a link does not follow it');
  await navEntry(page, 'Acerca de').click();
  await heading(page).filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  await page.getByRole('link', { name: 'Ver novedades de cada versión' }).click();
  await heading(page).filter({ hasText: 'Novedades' }).waitFor();

  await page.goBack();
  await heading(page).filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  await page.goBack();
  await heading(page).filter({ hasText: 'Notificaciones' }).waitFor();
  await page.goForward();
  await heading(page).filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/acerca');

  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'one document throughout');
  assert.equal(startCalls(), 1, 'the layout started its work once');
  await page.close();
});

test('"/acerca" reloads in place, and "/acerca/" shows the About page at "/acerca"', async () => {
  const { page, calls } = await openApp('/acerca');
  const about = page.getByText(`Velmoranquist ${APP_VERSION} · linux (x86_64)`);
  await about.waitFor();
  assert.equal(await page.locator('.acerca strong').first().textContent(), APP_VERSION);
  await page.reload();
  await about.waitFor();
  assert.equal(new URL(page.url()).pathname, '/acerca');
  assert.deepEqual(await activeEntries(page), ['Acerca de']);
  // A reload starts everything afresh.
  assert.equal(calls.filter((c) => c.cmd === 'vault_status').length, 2);

  await page.goto(new URL('/acerca/?x=1', suite.harness.url).href);
  await about.waitFor();
  assert.equal(new URL(page.url()).pathname, '/acerca');
  assert.equal(new URL(page.url()).search, '?x=1');
  await page.close();
});

test('an unknown path shows the error page inside the layout', async () => {
  const { page } = await openApp('/no-existe');
  await heading(page).filter({ hasText: '404' }).waitFor();
  assert.equal(await page.locator('main p').first().textContent(), 'No hay ninguna página en la dirección /no-existe.');
  await page.getByText(`Versión ${APP_VERSION} · novedades`).waitFor();
  assert.deepEqual(await activeEntries(page), []);
  // From the error page the navigation goes on.
  await navEntry(page, 'Ajustes').click();
  await heading(page).filter({ hasText: 'Ajustes' }).waitFor();
  await page.close();
});

test('a page whose code cannot load shows the error and logs it; the equal build stamp causes no reload', async () => {
  const page = await suite.browser.newPage();
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  const stamps = [];
  page.on('request', (r) => r.url().endsWith('/_app/version.json') && stamps.push(r.url()));
  await page.route(/\/_app\/immutable\/AcercaPage-[^/]*\.js$/, (route) => route.abort());
  let loads = 0;
  page.on('load', () => (loads += 1));
  await page.goto(new URL('/', suite.harness.url).href);
  await heading(page).filter({ hasText: 'Certificados' }).waitFor();
  await navEntry(page, 'Acerca de').click();
  await heading(page).filter({ hasText: '500' }).waitFor();
  assert.match(await page.locator('main p').first().textContent(), /AcercaPage/);
  assert.equal(stamps.length, 1, 'the stamp was fetched once');
  assert.ok(
    consoleErrors.some((t) => /AcercaPage/.test(t)),
    consoleErrors.join('\n'),
  );
  assert.equal(loads, 1, 'no reload of the document');
  await page.close();
});

test('the badge: none while dehu_summary fails, the count from its reply, none at 0', async () => {
  const failing = await openApp('/', { dehu_summary: failReply('base de datos: disk I/O error') });
  await until(() => failing.calls.find((c) => c.cmd === 'telemetry_report' && /^dehu_summary: /.test(c.args.message)), {
    what: 'the call report',
  });
  assert.equal(await failing.page.locator('.badge').count(), 0);
  await failing.page.close();

  const summary = (pending) =>
    okReply({ checked: 20, with_pending: 4, pending, errors: 1, last_checked_at: 1790000000 });
  const twelve = await openApp('/notificaciones/abiertas', { dehu_summary: summary(12) });
  const badge = twelve.page.getByLabel('12 pendientes');
  await badge.waitFor();
  assert.equal(await badge.textContent(), '12');
  assert.equal(await twelve.page.locator('aside nav a[href="/notificaciones"] .badge').count(), 1, 'on its entry');
  assert.equal(await twelve.page.locator('.badge').count(), 1, 'on no other');
  await twelve.page.close();

  const zero = await openApp('/', { dehu_summary: summary(0) });
  await until(() => zero.calls.find((c) => c.cmd === 'dehu_summary'), { what: 'the call summary' });
  await zero.page.getByText(`Versión ${APP_VERSION} · novedades`).waitFor();
  assert.equal(await zero.page.locator('.badge').count(), 0);
  await zero.page.close();
});

test('the served entry page paints the frame with the version before any script runs', async () => {
  const context = await suite.browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  const calls = [];
  await page.route('**/__invoke', (route) => {
    calls.push(route.request().postDataJSON());
    return route.abort();
  });
  for (const path of ['/', '/acerca']) {
    await page.goto(new URL(path, suite.harness.url).href);
    assert.equal(await page.getByTestId('version').textContent(), `Versión ${APP_VERSION} · novedades`, path);
    assert.equal(await page.locator('aside .brand').textContent(), 'Velmoranquist');
    assert.deepEqual(await page.getByRole('navigation').getByRole('link').allTextContents(), NAV_LABELS);
    // The layout's styles are in the page: the side bar is drawn as such.
    const side = await page.locator('aside').boundingBox();
    assert.equal(side.width, 14.5 * 16, path);
    assert.equal(side.height, page.viewportSize().height, path);
  }
  assert.deepEqual(calls, [], 'no command was needed');
  await context.close();

  // With scripts, the pages mount over the served frame: one frame, not two.
  const { page: app } = await openApp('/');
  await heading(app).filter({ hasText: 'Certificados' }).waitFor();
  assert.equal(await app.locator('aside').count(), 1);
  await app.close();
});

test('the footer: "…" until app_info answers, the version, "dev" when it fails', async () => {
  const info = held();
  const { page } = await openApp('/', { app_info: info.reply });
  await info.arrived;
  const footer = page.getByTestId('version');
  await footer.filter({ hasText: 'Versión … · novedades' }).waitFor();
  info.release(okReply({ version: APP_VERSION, os: 'linux', arch: 'x86_64' }));
  await footer.filter({ hasText: `Versión ${APP_VERSION} · novedades` }).waitFor();
  assert.equal(await footer.getAttribute('href'), '/novedades');
  await footer.click();
  await heading(page).filter({ hasText: 'Novedades' }).waitFor();
  assert.equal(await footer.getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('article.note').count(), 49);
  assert.equal(await page.locator('article.note').first().getAttribute('data-version'), APP_VERSION);
  assert.equal(await page.locator('article.note .version-badge').first().textContent(), `v${APP_VERSION}`);
  await page.close();

  const failing = await openApp('/novedades', { app_info: failReply('Command app_info not found') });
  await failing.page.getByTestId('version').filter({ hasText: 'Versión dev · novedades' }).waitFor();
  assert.equal(await failing.page.getByText('Tienes la versión').count(), 0);
  await failing.page.close();
});

test('the banner: the offer, the download with and without its size, installed, then the restart', async () => {
  const update = { rid: 3, version: '0.1.49', currentVersion: APP_VERSION, date: null, body: 'Mejoras' };
  const download = held();
  const restart = held();
  const { page, calls } = await openApp('/', {
    'plugin:updater|check': okReply(update),
    'plugin:updater|download_and_install': download.reply,
    'plugin:process|restart': restart.reply,
  });
  const banner = page.getByRole('status');
  await banner.filter({ hasText: 'Hay una versión nueva de Velmoranquist: 0.1.49.' }).waitFor();
  assert.equal(await banner.locator('strong').textContent(), '0.1.49');
  assert.deepEqual(calls.find((c) => c.cmd === 'plugin:updater|check').args, { timeout: 15000 });

  await banner.getByRole('button', { name: 'Actualizar ahora' }).click();
  const args = await download.arrived;
  assert.equal(args.rid, 3);
  assert.match(args.onEvent, /^__CHANNEL__:\d+$/);
  await banner.filter({ hasText: 'Descargando la versión 0.1.49…' }).waitFor();
  const send = (index, message) =>
    page.evaluate(([id, i, m]) => window.__velmoranquistChannel(id, i, m), [args.onEvent, index, message]);
  // Sent out of order: the page takes them in the order of their numbers.
  await send(1, { event: 'Progress', data: { chunkLength: 400 } });
  await send(0, { event: 'Started', data: { contentLength: 1000 } });
  await banner.filter({ hasText: 'Descargando la versión 0.1.49 · 40%' }).waitFor();

  // The About page follows the same flow while it runs.
  await navEntry(page, 'Acerca de').click();
  await page.locator('.acerca').getByText('Descargando · 40%').waitFor();
  await send(2, { event: 'Progress', data: { chunkLength: 600 } });
  await send(3, { event: 'Finished' });
  await banner.filter({ hasText: 'Descargando la versión 0.1.49 · 100%' }).waitFor();
  download.release(okReply(null));
  await banner.filter({ hasText: 'Actualización instalada. Reiniciando…' }).waitFor();
  await restart.arrived;
  await page.locator('.acerca').getByText('Actualización instalada. Reiniciando…').waitFor();
  restart.release(okReply(null));
  assert.ok(!calls.some((c) => c.cmd === 'telemetry_report' && /plugin:/.test(c.args.message)));
  await page.close();
});

test('a download without a size; a failed installation hides the banner and shows its text on the About page', async () => {
  const update = { rid: 4, version: '0.1.50', currentVersion: APP_VERSION };
  const download = held();
  const { page } = await openApp('/acerca', {
    'plugin:updater|check': okReply(update),
    'plugin:updater|download_and_install': download.reply,
  });
  const about = page.locator('.acerca');
  await about.getByText('Hay una versión nueva: 0.1.50.').waitFor();
  await about.getByRole('button', { name: 'Actualizar ahora' }).click();
  const args = await download.arrived;
  await page.evaluate((id) => {
    window.__velmoranquistChannel(id, 0, { event: 'Started', data: {} });
    window.__velmoranquistChannel(id, 1, { event: 'Progress', data: { chunkLength: 4096 } });
  }, args.onEvent);
  await page.getByRole('status').filter({ hasText: 'Descargando la versión 0.1.50…' }).waitFor();
  await about.getByText('Descargando…').waitFor();
  download.release(failReply('la firma del paquete no es válida'));
  await about.getByText('No se ha podido comprobar: la firma del paquete no es válida').waitFor();
  assert.equal(await page.getByRole('status').count(), 0);
  await about.getByRole('button', { name: 'Buscar actualizaciones' }).waitFor();
  await page.close();
});

test('the manual check: "Comprobando…" while it runs, then its failure or "la última versión"', async () => {
  const first = held();
  let answer = first.reply;
  const { page } = await openApp('/acerca', { 'plugin:updater|check': (args) => answer(args) });
  const about = page.locator('.acerca');
  // The silent check at start-up is running: the button waits with it.
  await first.arrived;
  const busy = about.getByRole('button', { name: 'Comprobando…' });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  first.release(okReply(null));
  const button = about.getByRole('button', { name: 'Buscar actualizaciones' });
  await button.waitFor();
  assert.equal(await about.getByText('Estás en la última versión').count(), 0, 'a silent check says nothing');

  answer = () => okReply(null);
  await button.click();
  const line = about.getByText(/^Estás en la última versión \(comprobado a las \d{1,2}:\d{2}\)\.$/);
  await line.waitFor();

  // With the real core behind the call: the harness has no updater.
  answer = undefined;
  await page.unroute('**/__invoke');
  await button.click();
  await about.getByText('No se ha podido comprobar: Command plugin:updater|check not found').waitFor();
  await page.close();
});

test('failed commands and uncaught errors are queued as reports through telemetry_report', async () => {
  const { page, calls } = await openApp('/', { vault_status: failReply('base de datos: disk I/O error') });
  // A command of the start-up work that fails.
  await until(
    () =>
      calls.find(
        (c) => c.cmd === 'telemetry_report' && c.args.message === 'vault_status: base de datos: disk I/O error',
      ),
    { what: 'the call for vault_status' },
  );
  const command = calls.find((c) => c.cmd === 'telemetry_report');
  assert.deepEqual(command.args, {
    kind: 'command',
    message: command.args.message,
    context: '',
    userNote: '',
  });
  // The updater's failure is not a command failure.
  await until(() => calls.find((c) => c.cmd === 'plugin:updater|check'), { what: 'the call check' });
  assert.ok(!calls.some((c) => c.cmd === 'telemetry_report' && c.args.message.startsWith('plugin:')));

  // An uncaught error in a script file: its file name and line.
  await page.route('**/scripts/fallo.js', (route) =>
    route.fulfill({ contentType: 'text/javascript', body: '// prueba\nthrow new Error("fallo de prueba");\n' }),
  );
  await page.addScriptTag({ url: '/scripts/fallo.js' }).catch(() => {});
  const error = await until(() => calls.find((c) => c.cmd === 'telemetry_report' && c.args.kind === 'frontend'), {
    what: 'the call frontend',
  });
  assert.deepEqual(error.args, {
    kind: 'frontend',
    message: 'Uncaught Error: fallo de prueba (fallo.js:2)',
    context: '',
    userNote: '',
  });

  // A failure nothing handles: its first 500 characters.
  await page.evaluate(() => {
    Promise.reject('x'.repeat(2000));
  });
  const unhandled = await until(
    () => calls.find((c) => c.cmd === 'telemetry_report' && /^unhandled: /.test(c.args.message)),
    { what: 'the call unhandled' },
  );
  assert.equal(unhandled.args.message, `unhandled: ${'x'.repeat(500)}`);
  assert.equal(unhandled.args.kind, 'frontend');

  // The reports themselves fail (no telemetry_report in the core yet) and produce no others.
  await new Promise((r) => setTimeout(r, 300));
  const reports = calls.filter((c) => c.cmd === 'telemetry_report');
  assert.ok(!reports.some((c) => c.args.message.startsWith('telemetry_report')));
  await page.close();
});

test('the content-security policy refuses what another origin offers, inline scripts and text run as code', async () => {
  // Another origin on the loopback (another port) that records every request it gets.
  const requests = [];
  const other = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'content-type': 'text/javascript', 'access-control-allow-origin': '*' });
    res.end('window.__vqRemote = true;');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${other.address().port}`;
  try {
    const { page, violations } = await openApp('/');
    await heading(page).filter({ hasText: 'Certificados' }).waitFor();
    const seen = await page.evaluate(async (from) => {
      const events = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        events.push(`${e.effectiveDirective} ${e.blockedURI.replace(from, 'OTRO')}`),
      );
      const add = (tag, props) => document.head.append(Object.assign(document.createElement(tag), props));
      add('script', { src: `${from}/x.js` });
      add('script', { textContent: 'window.__vqInline = true;' });
      add('link', { rel: 'stylesheet', href: `${from}/x.css` });
      document.body.append(Object.assign(new Image(), { src: `${from}/x.png` }));
      // The page's replies posted away.
      const sent = await fetch(`${from}/respuestas`, { method: 'POST', body: 'certificados' }).then(
        () => 'sent',
        (e) => e.name,
      );
      // A text given to the timer as code (the page's own script, not the test's).
      window.setTimeout('window.__vqTimer = true;', 0);
      await new Promise((r) => setTimeout(r, 400));
      const ran = ['__vqRemote', '__vqInline', '__vqTimer'].filter((k) => window[k] === true);
      return { events: events.sort(), sent, ran };
    }, origin);
    assert.deepEqual(seen, {
      events: [
        'connect-src OTRO/respuestas',
        'img-src OTRO/x.png',
        'script-src eval',
        'script-src-elem OTRO/x.js',
        'script-src-elem inline',
        'style-src-elem OTRO/x.css',
      ],
      sent: 'TypeError',
      ran: [],
    });
    assert.deepEqual(requests, [], 'the other origin was never reached');
    // The browser's own lines, which the suites' pages are checked for, say each of them.
    assert.ok(violations.length >= 6, violations.join('\n'));
    // The page goes on working.
    await navEntry(page, 'Acerca de').click();
    await heading(page).filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
    await page.close();
  } finally {
    other.close();
  }
});
