// Every page at the window's real sizes, in headless Chromium through the
// harness: the window's first-start size (1400×900) and a common office
// laptop screen (1366×768), with an office's worth of data behind them —
// 27 certificates (the openssl fixtures of every provider and kind, the DEHú
// mock's holders, and more made by python3-cryptography with long names, a
// person of four long names and a company seal of 71 characters among them,
// and every expiry level), an open vault holding some of them and two only there,
// one set aside, clients, owners, aliases and tags, and DEHú data: pending
// items, a holder refused, documents already delivered. The shell's modules
// are answered in the page's channel, as in the other page suites. The
// browser draws classic scroll bars, which take their room from the page as
// the real window's web view does.
//
// On every route (the route table's) and size: nothing scrolls sideways (the
// page and the certificates table), no control sticks out of its card, every
// button, field and check box wears the application's styles (not the
// browser's), no button label, pill or side-bar entry wraps onto a second
// line, no word is broken inside it, and a placeholder the field cannot show
// whole is its tooltip. The certificates page is looked at with its panel
// closed and open, with rows ticked (the selection bar stays in view) and
// with its dialogs; the registration guide is opened from Notifications. The
// certificates table is looked at from the window's minimum width up too
// (960×1040, 1280×720, 1920×1080 and 2560×1440 at device scale 2): which
// columns each width keeps, with the panel closed and open, the holder's the
// widest and the others as wide as their texts on one line when there is room.
// The notifications' texts take the row's width on a laptop's screen at
// every text size. The side bar has one width on every page.
// Each view leaves a screenshot in <build>/window-screenshots/layout/
// (SIZE-NAME.png) and is looked at by axe-core (axe.json beside them). Then
// an office worker's pass by keyboard alone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  scratchHome,
  pageSuite,
  APP_ID,
  TESTS_DIR,
  run,
  okReply,
  ok,
  saveOrgProfile,
  isoDaysAgo,
  makeFixtureCerts,
  until,
  axeViolations,
  openPage as openInBrowser,
  personCert,
} from '../support.mjs';
import { startDehuMock, startHarnessForMock, installHolder } from '../dehu_support.mjs';
import { routes } from '../../../ui/src/routes.js';

const SHOTS = path.join(path.dirname(process.env.VQ_PROGRAM ?? ''), 'window-screenshots', 'layout');
const STORE = `${APP_ID}.certstore`;
const TZ = 'Europe/Madrid';
const SIZES = [
  { name: '1400x900', width: 1400, height: 900 },
  { name: '1366x768', width: 1366, height: 768 },
];
// Every page is looked at from the narrowest layout width up too: a 900 px
// window, the window's minimum width, a 1366 laptop with the desktop's text
// at 1.25 and 1.5 and a 1280×720 screen at 1.5 (the web view lays the page out
// at the window's width divided by the scale) and half of a 1920 screen's
// width doubled.
const PAGE_SIZES = [
  ...SIZES,
  { name: '900x700', width: 900, height: 700, axe: false },
  { name: '960x1040', width: 960, height: 1040, axe: false },
  { name: '1366x768-texto125', width: 1093, height: 614, scale: 1.25, axe: false },
  { name: '1366x768-texto150', width: 911, height: 512, scale: 1.5, axe: false },
  { name: '1280x720-texto150', width: 853, height: 480, scale: 1.5, axe: false },
  { name: '1920x1080', width: 1920, height: 1080, axe: false },
];
// Every route of the page table, named after the page it loads; a page that
// fills itself from the core names what shows it is filled (else its title).
const READY = {
  '/': '.cert-table tbody tr.cert-row',
  '/notificaciones': '[data-testid="notif-item"]',
  '/notificaciones/abiertas': '[data-testid="realizadas-table"]',
  '/documentos': '[data-testid="realizadas-table"]',
  '/sincronizacion': '[data-testid="sync-entries"]',
  '/ajustes': '[data-testid="watch-list"]',
  '/acerca': '[data-testid="about-version"]',
  '/novedades': 'article.note',
};
const ROUTES = routes.map((r) => ({
  path: r.path,
  name: /pages\/(\w+)Page\.svelte/.exec(String(r.load))[1].toLowerCase(),
  ready: READY[r.path] ?? 'main h1',
}));
const CERTIFICATES = 27;

let fixtures;
let certs;
let mock;
let home;
let harness;
const fp = {};

const SEAL = 'CONSTRUCCIONES FRIGORÍFICAS Y MONTAJES INDUSTRIALES DEL GUADALQUIVIR SL';
const person = (sn, gn, nif, endDays) => personCert({ sn, gn, nif, endDays });
// Long names, and every expiry level (expired, critical, alert, warning, fine).
const MADE = [
  person('FERNÁNDEZ DE LA TORRE MARTÍNEZ', 'MARÍA DEL CARMEN', '10000001G', 400),
  person('GONZÁLEZ RODRÍGUEZ', 'FRANCISCO JAVIER', '10000002M', 3),
  person('SÁNCHEZ-VILLALOBOS PÉREZ', 'ANA ISABEL', '10000003Y', 12),
  person('LÓPEZ GARCÍA', 'JOSÉ ANTONIO', '10000004F', 25),
  person('MARTÍN SERRANO', 'LUCÍA', '10000005P', 45),
  person('JIMÉNEZ NAVARRO', 'PABLO', '10000006D', -20),
  person('RUIZ DE ALARCÓN IBÁÑEZ', 'MARÍA JOSEFA', '10000007X', 700),
  person('MORENO CASTILLO', 'ALEJANDRO', '10000008B', 90),
  person('ÁLVAREZ-OSSORIO DOMÍNGUEZ', 'CRISTINA', '10000009N', 150),
  person('ROMERO VÁZQUEZ', 'DAVID', '10000010J', 8),
  person('NAVARRO GIL', 'ELENA', '10000011Z', 210),
  person('TORRES MOLINA', 'SERGIO', '10000012S', 33),
  person('DOMÍNGUEZ SUÁREZ', 'MARTA', '10000013Q', 365),
  person('RAMOS ORTEGA', 'JAVIER', '10000014V', 58),
  person('GIL MARÍN DE LOS SANTOS', 'ROCÍO', '10000015H', -2),
  // A person of four long names and a company seal of 71 characters.
  person('VILLAESCUSA ARMENDÁRIZ', 'MAXIMILIANO BONIFACIO', '10000016F', 160),
  {
    subject: [
      ['C', 'ES'],
      ['O', SEAL],
      ['organizationIdentifier', 'VATES-B12345674'],
      ['CN', SEAL],
    ],
    end_days: 500,
  },
];
const LEAVES = ['persona', 'representante', 'sello', 'dnie-auth', 'dnie-firma'];
const MACHINE_LEAVES = ['sello-sin-cn'];
const HOLDERS = ['a', 'b', 'c', 'd'];

const shellReplies = {
  'plugin:notification|is_permission_granted': okReply(true),
  'plugin:notification|request_permission': okReply('granted'),
  'plugin:notification|notify': okReply(null),
  'plugin:clipboard-manager|write_text': okReply(null),
  'plugin:opener|open_url': okReply(null),
  'plugin:dialog|save': okReply(null),
  'plugin:dialog|open': okReply(null),
  'plugin:dialog|confirm': okReply(false),
  'plugin:dialog|message': okReply(false),
  'plugin:updater|check': okReply(null),
};

const suite = pageSuite(
  async () => {
    fixtures = scratchHome();
    certs = path.join(fixtures.home, 'certs');
    makeFixtureCerts(certs);
    const p8 = path.join(certs, 'leaf-ec.p8');

    mock = await startDehuMock();
    home = scratchHome();
    const userStore = path.join(home.env.XDG_DATA_HOME, STORE);
    const machineStore = path.join(home.env.XDG_DATA_DIRS, STORE);
    const copy = (store, name) => {
      mkdirSync(store, { recursive: true, mode: 0o700 });
      const der = path.join(certs, `${name}.der`);
      const f = run('openssl', ['dgst', '-sha256', '-r', der]).split(' ')[0].toUpperCase();
      run('cp', [der, path.join(store, `${f}.der`)]);
      run('install', ['-m', '600', p8, path.join(store, `${f}.key`)]);
      fp[name] = f;
    };
    for (const n of LEAVES) copy(userStore, n);
    for (const n of MACHINE_LEAVES) copy(machineStore, n);
    for (const h of HOLDERS) {
      installHolder(home.env, mock.holder[h]);
      fp[h] = mock.holder[h].fingerprint;
    }
    const made = JSON.parse(
      run('/usr/bin/python3', [path.join(TESTS_DIR, 'tools', 'cert_batch.py')], {
        input: JSON.stringify({
          store: userStore,
          ca_cert: path.join(certs, 'ca-fnmt.pem'),
          ca_key: path.join(certs, 'ca.key'),
          key: path.join(certs, 'rsa.key'),
          certs: MADE,
        }),
      }),
    );
    made.forEach((f, i) => (fp[`made${i}`] = f));
    harness = await startHarnessForMock(home.env, mock, ['--dehu-timeout-ms', '5000']);

    await saveOrgProfile(harness.url, { org_name: 'Asesoría Ejemplo SL' });
    const settings = await ok(harness.url, 'settings_get');
    await ok(harness.url, 'settings_save', {
      // The certificates that are not for signing shown too: every row and the toolbar's box for them.
      settings: {
        ...settings,
        onboarding_done: true,
        show_other_certs: true,
      },
    });
    const share = path.join(home.home, 'compartida');
    mkdirSync(share);
    await ok(harness.url, 'harness_vault_open', {
      folder: share,
      password: 'contraseña de la oficina',
      create: true,
    });

    const rows = (await ok(harness.url, 'certificates_list')).certificates;
    assert.equal(rows.length, CERTIFICATES, 'the office has its certificates');
    for (const f of [fp.persona, fp.made0, fp.made1, fp.made4, fp.a])
      await ok(harness.url, 'vault_upload', { fingerprint: f });
    // One set aside on this computer, two kept only in the vault: greyed rows.
    await ok(harness.url, 'store_set_active', { fingerprint: fp.made7, active: false });
    for (const f of [fp.made1, fp.made4]) {
      await ok(harness.url, 'cert_delete', {
        fingerprint: f,
        fromSystem: true,
        fromVault: false,
        backupToVault: false,
      });
    }
    await ok(harness.url, 'meta_set_client', {
      fingerprints: [fp.made0, fp.made2, fp.representante],
      client: 'Construcciones y Reformas del Mediterráneo SL',
    });
    await ok(harness.url, 'meta_set_client', {
      fingerprints: [fp.made3, fp.sello, fp.a],
      client: 'Talleres Núñez',
    });
    const byFp = Object.fromEntries(
      (await ok(harness.url, 'certificates_list')).certificates.map((r) => [r.fingerprint, r]),
    );
    const meta = (f, fields) => ({
      fingerprint: f,
      alias: '',
      issued_by: '',
      owner: '',
      notes: '',
      tags: [],
      updated_at: 0,
      updated_by: '',
      client: '',
      dehu_enabled: false,
      ...(byFp[f].meta ?? {}),
      ...fields,
    });
    await ok(harness.url, 'meta_save', {
      meta: meta(fp.made0, { owner: 'Margarita Echevarría', tags: ['fiscal', 'laboral'] }),
    });
    await ok(harness.url, 'meta_save', {
      meta: meta(fp.made1, { owner: 'Juan', alias: 'Paco González (Talleres)' }),
    });
    await ok(harness.url, 'meta_save', { meta: meta(fp.made5, { owner: 'Margarita Echevarría' }) });
    // A long alias makes the agency certificate's choice long in Ajustes.
    await ok(harness.url, 'meta_save', {
      meta: meta(fp.representante, {
        alias:
          'Asesoría Fiscal, Laboral y Contable Hermanos Ruiz-Castellanos de la Fuente y Asociados, Sociedad Limitada Profesional',
      }),
    });

    // A watched holder under a company's long name: the holder lists of
    // Notifications and Documents are as wide as their longest choice.
    await ok(harness.url, 'meta_save', {
      meta: meta(fp.b, {
        alias: 'TRANSPORTES Y LOGÍSTICA INTERNACIONAL DEL NOROESTE PENINSULAR SOCIEDAD ANÓNIMA (Delegación de Sevilla)',
      }),
    });

    // DEHú: a and b with pending items, c not authorised, d refused as not
    // registered; a has delivered documents.
    await ok(harness.url, 'meta_set_dehu', { fingerprints: [fp.a, fp.b, fp.c, fp.d], enabled: true });
    const notif = (id, daysAgo, concepto) => ({
      identificador: id,
      codigoOrigen: 'E04921401',
      tipoEnvio: '2',
      concepto,
      organismoEmisor: 'Agencia Estatal de Administración Tributaria',
      organismoEmisorRaiz: 'Ministerio de Hacienda',
      fechaPuestaDisposicion: isoDaysAgo(daysAgo),
    });
    const comm = (id, concepto) => ({
      identificador: id,
      codigoOrigen: 'E04921401',
      tipoEnvio: '1',
      concepto,
      organismoEmisor: 'Dirección General de Tráfico',
      fechaPuestaDisposicion: isoDaysAgo(1),
    });
    const localiza = (items) => ({ localiza: { total: null, items } });
    await mock.script([
      {
        nif: mock.holder.a.nif,
        tipoEnvio: '2',
        reply: localiza([
          notif('A1', 9, 'Requerimiento de información IVA 2025'),
          notif('A2', 2, 'Providencia de apremio'),
          notif(
            'A4',
            4,
            'Requerimiento para la aportación de documentación justificativa de las deducciones autonómicas por alquiler de vivienda habitual',
          ),
        ]),
      },
      {
        nif: mock.holder.a.nif,
        tipoEnvio: '1',
        reply: localiza([comm('A3', 'Comunicación de inicio de procedimiento sancionador')]),
      },
      {
        nif: mock.holder.b.nif,
        tipoEnvio: '2',
        reply: localiza([
          notif('B1', 11, 'Liquidación provisional'),
          notif(
            'B2',
            5,
            'Acuerdo de inicio de expediente sancionador por infracción tributaria leve del ejercicio 2024',
          ),
        ]),
      },
      { nif: mock.holder.b.nif, tipoEnvio: '1', reply: localiza([]) },
      { nif: mock.holder.c.nif, reply: { rejected: { codigo: '4103', descripcion: 'Certificado no autorizado' } } },
      {
        nif: mock.holder.d.nif,
        reply: { rejected: { codigo: '4102', descripcion: 'El titular no está dado de alta' } },
      },
    ]);
    for (const h of HOLDERS) await ok(harness.url, 'dehu_check', { fingerprints: [fp[h]], force: true });
    const delivered = (id, daysAgo, extra = {}) => ({
      nif: mock.holder.a.nif,
      identificador: id,
      codigoOrigen: `O-${id}`,
      tipoEnvio: '2',
      concepto: `Notificación ${id} de la Seguridad Social`,
      organismoEmisor: 'Tesorería General de la Seguridad Social',
      days_ago: daysAgo,
      estado: 'ACEPTADA',
      document: { name: `${id}.pdf`, mime: 'application/pdf', text: `%PDF-1.4\n${id}\n%%EOF\n` },
      ...extra,
    });
    const r = await fetch(new URL('/realizadas', mock.control), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        items: [delivered('R1', 2, { receptor: 'Ana Pérez' }), delivered('R2', 6, { tipoEnvio: '1', estado: 'LEIDA' })],
      }),
    });
    assert.equal(r.ok, true, `mock /realizadas: ${await r.text()}`);
    await ok(harness.url, 'dehu_realizadas', { fingerprints: [fp.a], refresh: true });

    rmSync(SHOTS, { recursive: true, force: true });
    mkdirSync(SHOTS, { recursive: true });
    return harness;
  },
  { scrollbars: true },
);

after(async () => {
  if (axeViews > 0) {
    const byRule = {};
    for (const v of axeFound) {
      const r = (byRule[v.id] ??= { impact: v.impact, nodes: 0, views: 0 });
      r.nodes += v.nodes;
      r.views += 1;
    }
    const report = { views: axeViews, byRule, found: axeFound };
    writeFileSync(path.join(SHOTS, 'axe.json'), `${JSON.stringify(report, null, 1)}\n`);
  }
  mock?.stop();
  home?.cleanup();
  fixtures?.cleanup();
});

function openPage(size) {
  return openInBrowser(suite.browser, harness.url, {
    goto: false,
    replies: shellReplies,
    viewport: { width: size.width, height: size.height },
    deviceScaleFactor: size.scale ?? 1,
    timezoneId: TZ,
    locale: 'es-ES',
  });
}

// What axe-core found, by size and view: written beside the screenshots.
const axeFound = [];
let axeViews = 0;

async function shot(page, size, name, { axe = size.axe ?? true } = {}) {
  await page.screenshot({ path: path.join(SHOTS, `${size.name}-${name}.png`) });
  if (!axe) return;
  for (const v of await axeViolations(page)) axeFound.push({ size: size.name, view: name, ...v });
  axeViews += 1;
}

/**
 * What the page shows that breaks the layout: sideways scrolling of the page
 * and of the certificates table, buttons and fields in the browser's own
 * style, and button labels on more than one line. One text per fault.
 */
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    };
    const name = (el) =>
      `${el.tagName.toLowerCase()}${el.className ? '.' + String(el.className).trim().split(/\s+/)[0] : ''} «${(el.innerText || el.value || el.placeholder || el.getAttribute('aria-label') || '').trim().slice(0, 40)}»`;
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth)
      faults.push(`the page scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
    for (const wrap of document.querySelectorAll('.table-wrap')) {
      if (wrap.scrollWidth > wrap.clientWidth)
        faults.push(`the certificates table scrolls sideways: ${wrap.scrollWidth} > ${wrap.clientWidth}`);
    }
    // A box of the page that scrolls (a list's box) scrolls up and down only.
    for (const box of document.querySelectorAll('main *')) {
      if (
        box.matches('.table-wrap, textarea, input, select') ||
        !['auto', 'scroll'].includes(getComputedStyle(box).overflowX)
      )
        continue;
      if (box.scrollWidth > box.clientWidth)
        faults.push(
          `${box.tagName.toLowerCase()}.${String(box.className).trim().split(/\s+/)[0]} scrolls sideways: ${box.scrollWidth} > ${box.clientWidth}`,
        );
    }
    const rootFont = getComputedStyle(document.documentElement).fontFamily;
    const px = (v) => parseFloat(v) || 0;
    for (const el of document.querySelectorAll('button, select, textarea, input')) {
      if (!visible(el)) continue;
      const type = el.tagName === 'INPUT' ? el.type : '';
      // A check box is the application's: drawn by its style sheet, not the toolkit, and large enough to see.
      if (type === 'checkbox') {
        const s = getComputedStyle(el);
        const r = el.getBoundingClientRect();
        if (s.appearance !== 'none') faults.push(`${name(el)}: the toolkit's check box (${s.appearance})`);
        if (r.width < 14 || r.height < 14) faults.push(`${name(el)}: a check box of ${Math.round(r.width)} px`);
        continue;
      }
      if (['radio', 'hidden', 'file'].includes(type)) continue;
      const s = getComputedStyle(el);
      if (s.fontFamily !== rootFont) faults.push(`${name(el)}: the browser's font (${s.fontFamily})`);
      // A framed control (a border of its own) has the application's rounded
      // border and padding; the browser's own is square, with 1–2 px of padding.
      if (s.borderTopStyle !== 'none' && px(s.borderTopWidth) > 0) {
        if (px(s.borderTopLeftRadius) < 4) faults.push(`${name(el)}: square corners (${s.borderTopLeftRadius})`);
        if (px(s.paddingLeft) < 6) faults.push(`${name(el)}: the browser's padding (${s.paddingLeft})`);
        if (s.borderTopStyle !== 'solid') faults.push(`${name(el)}: the browser's border (${s.borderTopStyle})`);
      }
      // Link buttons wrap like the text around them, except in a table's cells;
      // so do the buttons that are a row's text (the holder's name that opens its panel).
      const text = el.matches('.cert-table .row-open, .cert-table .group-toggle');
      if (el.tagName === 'BUTTON' && !text && (!el.classList.contains('link') || el.closest('td'))) {
        const line = s.lineHeight === 'normal' ? px(s.fontSize) * 1.2 : px(s.lineHeight);
        const inner =
          el.getBoundingClientRect().height -
          px(s.paddingTop) -
          px(s.paddingBottom) -
          px(s.borderTopWidth) -
          px(s.borderBottomWidth);
        if (inner > line * 1.5)
          faults.push(`${name(el)}: its label wraps (${Math.round(inner)} px for lines of ${Math.round(line)} px)`);
        if (el.scrollWidth > el.clientWidth + 1)
          faults.push(`${name(el)}: its label is cut (${el.scrollWidth} > ${el.clientWidth})`);
      }
    }
    // A control stays inside its card.
    for (const el of document.querySelectorAll('.card select, .card input, .card textarea, .card button')) {
      if (!visible(el)) continue;
      const card = el.closest('.card').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      if (r.right > card.right + 0.5 || r.left < card.left - 0.5)
        faults.push(
          `${name(el)}: sticks out of its card by ${Math.round(Math.max(r.right - card.right, card.left - r.left))} px`,
        );
    }
    // A table stays inside its card, and every control inside the window's width.
    for (const el of document.querySelectorAll('.card table')) {
      if (!visible(el)) continue;
      const card = el.closest('.card').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      if (r.right > card.right + 0.5)
        faults.push(`${name(el)}: runs past its card by ${Math.round(r.right - card.right)} px`);
    }
    for (const el of document.querySelectorAll('main button, main select, main input, main textarea')) {
      if (!visible(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.right > document.documentElement.clientWidth + 0.5)
        faults.push(
          `${name(el)}: past the window's edge by ${Math.round(r.right - document.documentElement.clientWidth)} px`,
        );
    }
    // Contrast: a field's edge 3:1 or more against its inside and against
    // what is around it; the side bar's badge's text 4.5:1 on its colour.
    const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) =>
      [r, g, b]
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (a, b) => {
      const [x, y] = [lum(rgb(a)), lum(rgb(b))].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const behind = (el) => {
      for (let p = el.parentElement; p; p = p.parentElement) {
        const c = getComputedStyle(p).backgroundColor;
        if (rgb(c).length === 3 || rgb(c)[3] > 0) return c;
      }
      return 'rgb(255, 255, 255)';
    };
    const fields =
      'select, textarea, input:not([type]), input[type="text"], input[type="search"], input[type="password"]';
    for (const el of document.querySelectorAll(fields)) {
      if (!visible(el) || el.disabled) continue;
      const s = getComputedStyle(el);
      const edge = Math.min(ratio(s.borderTopColor, s.backgroundColor), ratio(s.borderTopColor, behind(el)));
      if (edge < 3) faults.push(`${name(el)}: its edge at ${edge.toFixed(2)}:1`);
    }
    for (const el of document.querySelectorAll('aside .badge')) {
      const s = getComputedStyle(el);
      const text = ratio(s.color, s.backgroundColor);
      if (text < 4.5) faults.push(`${name(el)}: its text at ${text.toFixed(2)}:1`);
    }
    // A placeholder the field cannot show whole is its tooltip too.
    const ruler = document.createElement('canvas').getContext('2d');
    for (const el of document.querySelectorAll('input[placeholder]')) {
      if (!visible(el) || el.value !== '') continue;
      const s = getComputedStyle(el);
      ruler.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const room = el.clientWidth - px(s.paddingLeft) - px(s.paddingRight) - (el.type === 'search' ? 16 : 0);
      if (ruler.measureText(el.placeholder).width > room && el.title !== el.placeholder)
        faults.push(`${name(el)}: its placeholder is cut and not its tooltip`);
    }
    // Text wraps between words only: a word (up to 24 letters; longer ones
    // are codes and paths, which may break) stays on one line.
    const main = document.querySelector('body');
    const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const host = node.parentElement;
      if (!host || !visible(host) || host.closest('script, style, option, [aria-hidden="true"]')) continue;
      for (const m of node.data.matchAll(/[^\s\-‐]+/g)) {
        if (m[0].length > 24 || m[0].length < 2) continue;
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (tops.size > 1) faults.push(`«${m[0]}» in ${name(host)}: broken inside the word`);
      }
    }
    // A pill and a side-bar entry keep one line; an expiry pill «caducado
    // hace {n} d», longer than its column, may wrap between its words.
    for (const el of document.querySelectorAll('.pill, aside .nav-entry')) {
      if (!visible(el) || el.matches('.expiry-cell .level-expired')) continue;
      const s = getComputedStyle(el);
      const line = s.lineHeight === 'normal' ? px(s.fontSize) * 1.2 : px(s.lineHeight);
      const inner = el.getBoundingClientRect().height - px(s.paddingTop) - px(s.paddingBottom);
      if (inner > line * 1.5) faults.push(`${name(el)}: on ${Math.round(inner / line)} lines`);
    }
    return faults;
  });
}

for (const size of PAGE_SIZES) {
  test(`every page at ${size.name}: no sideways scrolling, the application's controls, one-line buttons`, async () => {
    const { page, errors, violations } = await openPage(size);
    const sideBar = {};
    for (const route of ROUTES) {
      await page.goto(new URL(route.path, harness.url).href);
      await page.locator(route.ready).first().waitFor();
      if (route.name === 'certificados') {
        await page
          .locator('.cert-table tbody tr.cert-row')
          .nth(CERTIFICATES - 1)
          .waitFor();
      }
      await page.evaluate(() => document.fonts.ready);
      if (route.path === '/') {
        // The long list scrolls, and its scroll bar takes its room from the page, as in the real window.
        const bar = await page.evaluate(() => window.innerWidth - document.documentElement.clientWidth);
        assert.ok(bar >= 14, `the vertical scroll bar takes ${bar} px`);
      }
      await shot(page, size, route.name);
      assert.deepEqual(await layoutFaults(page), [], `${route.path} at ${size.name}`);
      sideBar[route.path] = await page.locator('aside.sidebar').evaluate((el) => el.getBoundingClientRect().width);
    }
    // The side bar has one width on every page (232 px: 14.5 rem), so no page moves sideways.
    assert.deepEqual(
      Object.entries(sideBar).filter(([, width]) => width !== 232),
      [],
      'the side bar 232 px wide on every page',
    );
    assert.deepEqual(errors, []);
    assert.deepEqual(violations, [], 'the content-security policy refused nothing of the pages');
    await page.close();
  });
}

for (const size of SIZES) {
  test(`the certificates table at ${size.name}: every column with the panel closed, the main ones with it open`, async () => {
    const { page } = await openPage(size);
    await page.goto(new URL('/', harness.url).href);
    const rows = page.locator('.cert-table tbody tr.cert-row');
    await rows.nth(CERTIFICATES - 1).waitFor();
    const headers = () =>
      page.evaluate(() => {
        const wrap = document.querySelector('.table-wrap').getBoundingClientRect();
        return [...document.querySelectorAll('.cert-table thead th')]
          .filter((th) => th.getBoundingClientRect().width > 0)
          .map((th) => {
            const r = th.getBoundingClientRect();
            return {
              text: th.innerText.replace(/[▲▼]/g, '').trim(),
              inside: r.left >= wrap.left - 1 && r.right <= wrap.right + 1,
            };
          });
      });
    const closed = await headers();
    assert.deepEqual(
      closed.map((h) => h.text),
      ['', 'Titular', 'NIF', 'Tipo', 'Caduca', 'DEHú', 'Cliente', 'Responsable', 'Estado'],
    );
    assert.deepEqual(
      closed.filter((h) => !h.inside),
      [],
      'every column inside the table',
    );
    // A long client ends in an ellipsis with the whole text in its tooltip.
    const client = rows.filter({ hasText: 'FERNÁNDEZ DE LA TORRE' }).locator('td.col-client');
    assert.equal(await client.getAttribute('title'), 'Construcciones y Reformas del Mediterráneo SL');

    await rows.filter({ hasText: 'FERNÁNDEZ DE LA TORRE' }).locator('td').nth(1).click();
    await page.locator('.cert-panel').waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, size, 'certificados-panel');
    assert.deepEqual(await layoutFaults(page), []);
    const open = await headers();
    for (const column of ['Titular', 'NIF', 'Caduca', 'Estado']) {
      assert.ok(
        open.some((h) => h.text === column && h.inside),
        `${column} stays with the panel open`,
      );
    }
    const toolbarRows = await page.evaluate(() => {
      const tops = [...document.querySelector('.cert-page .toolbar').children]
        .filter((el) => el.getBoundingClientRect().height > 0)
        .map((el) => Math.round(el.getBoundingClientRect().top + el.getBoundingClientRect().height / 2));
      // Items of one row share their middle give or take a few pixels.
      return tops.sort((x, y) => x - y).filter((t, i, all) => i === 0 || t - all[i - 1] > 8).length;
    });
    assert.ok(toolbarRows <= 3, `the toolbar takes ${toolbarRows} rows with the panel open`);

    // Selecting rows brings the selection bar: its buttons keep one line too.
    await rows.nth(0).locator('td.select-cell input').check();
    await rows.nth(1).locator('td.select-cell input').check();
    await page.locator('.selection-bar').waitFor();
    await shot(page, size, 'certificados-seleccion');
    assert.deepEqual(await layoutFaults(page), []);

    // Ticking a row far down the table: the bar stays in view, its buttons within reach.
    await page.locator('.cert-panel .panel-close').click();
    await page.locator('.cert-panel').waitFor({ state: 'detached' });
    await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
    await rows.last().locator('td.select-cell input').check();
    const bar = await page.locator('.selection-bar').evaluate((el) => {
      const r = el.getBoundingClientRect();
      return {
        top: Math.round(r.top),
        bottom: Math.round(r.bottom),
        view: window.innerHeight,
        scrolled: window.scrollY,
      };
    });
    assert.ok(bar.scrolled > 0, 'the page is scrolled down');
    assert.ok(bar.top >= 0 && bar.bottom <= bar.view, `the selection bar in view: ${JSON.stringify(bar)}`);
    await page
      .locator('.selection-bar')
      .getByRole('button', { name: 'CSV de la selección', exact: true })
      .click({ trial: true });
    await shot(page, size, 'certificados-seleccion-abajo');
    assert.equal(await page.locator('.selection-bar .selected-count').innerText(), '3 seleccionados');

    // Removing rows of which several are only on this computer offers to keep a copy of them.
    await page.evaluate(() => window.scrollTo(0, 0));

    // The page's dialogs wear the same controls.
    for (const [button, name] of [
      ['Quitar…', 'certificados-quitar'],
      ['Añadir certificado…', 'certificados-anadir'],
    ]) {
      await page.getByRole('button', { name: button, exact: true }).click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      if (name === 'certificados-quitar') {
        const atRisk = await page.evaluate(
          () => document.querySelector('.warning p')?.innerText.match(/(\d+) de estos certificados/)?.[1] ?? '1',
        );
        assert.ok(Number(atRisk) >= 2, `several at risk (${atRisk})`);
        await dialog.getByText('Guardar una copia en la bóveda antes de quitarlos', { exact: true }).waitFor();
      }
      await shot(page, size, name);
      assert.deepEqual(await layoutFaults(page), [], `the dialog of «${button}»`);
      await dialog.getByRole('button', { name: 'Cancelar', exact: true }).click();
      await dialog.waitFor({ state: 'hidden' });
    }
    await page.close();
  });

  test(`the registration guide opened from Notifications at ${size.name} keeps the application's styles`, async () => {
    const { page } = await openPage(size);
    await page.goto(new URL('/notificaciones', harness.url).href);
    await page.getByTestId('notif-registration').waitFor();
    // "Por titular" is the holders card's heading; its fold button carries it as its name.
    assert.equal(await page.getByTestId('notif-holders').getByRole('heading', { name: 'Por titular' }).count(), 1);
    await page.getByTestId('notif-registration').getByRole('button', { name: 'Guiar alta' }).last().click();
    const guide = page.getByRole('dialog');
    await guide.waitFor();
    await shot(page, size, 'notificaciones-guia');
    assert.deepEqual(await layoutFaults(page), []);
    const copy = guide.getByRole('button', { name: 'Copiar certificado para DEHú' });
    const look = await copy.evaluate((el) => {
      const s = getComputedStyle(el);
      return { weight: s.fontWeight, padding: parseFloat(s.paddingTop), background: s.backgroundColor };
    });
    assert.equal(look.weight, '600', 'the large button is bold');
    assert.ok(look.padding >= 8, `the large button is large (padding ${look.padding})`);
    assert.equal(look.background, 'rgb(29, 95, 209)', 'the large button has the accent colour');
    const warning = await guide.locator('p.warning').evaluate((el) => {
      const s = getComputedStyle(el);
      return { background: s.backgroundColor, border: s.borderTopStyle, padding: parseFloat(s.paddingLeft) };
    });
    assert.notEqual(warning.background, 'rgba(0, 0, 0, 0)', 'the warning is a box');
    assert.equal(warning.border, 'solid');
    assert.ok(warning.padding > 0);
    await page.close();
  });
}

// The certificates table from the window's minimum width up: which columns
// each width keeps (the holder's the widest; those that matter least go
// first, with the panel open by the width it leaves), with no sideways
// scrolling and no word broken inside, the long names of the data included;
// at 1920 the label columns hold their texts on one line («No instalado
// aquí», «Windows (usuario) · en bóveda») and the holder's takes what is left,
// not what they need; the expiry's pill of days is beside its date, so a row
// whose other texts hold one line is one line tall. 2560×1440 at device scale
// 2 lays the page out at 1280×720.
const TABLE_SIZES = [
  {
    name: '960x1040',
    width: 960,
    height: 1040,
    closed: ['Titular', 'NIF', 'Caduca', 'DEHú', 'Estado'],
    open: ['Titular', 'Caduca'],
  },
  {
    name: '1280x720',
    width: 1280,
    height: 720,
    closed: ['Titular', 'NIF', 'Tipo', 'Caduca', 'DEHú', 'Cliente', 'Estado'],
    open: ['Titular', 'NIF', 'Caduca', 'DEHú'],
  },
  {
    name: '1920x1080',
    width: 1920,
    height: 1080,
    closed: ['Titular', 'NIF', 'Tipo', 'Fabricante', 'Caduca', 'DEHú', 'Cliente', 'Responsable', 'Origen', 'Estado'],
    open: ['Titular', 'NIF', 'Tipo', 'Fabricante', 'Caduca', 'DEHú', 'Cliente', 'Responsable', 'Estado'],
    oneLine: ['Tipo', 'Fabricante', 'DEHú', 'Origen', 'Estado'],
    pillBeside: true,
  },
  {
    name: '2560x1440-escala2',
    width: 1280,
    height: 720,
    scale: 2,
    closed: ['Titular', 'NIF', 'Tipo', 'Caduca', 'DEHú', 'Cliente', 'Estado'],
    open: ['Titular', 'NIF', 'Caduca', 'DEHú'],
  },
];

/**
 * The lines of each drawn cell's texts by column heading, over the drawn rows
 * with parsed data: the most lines a cell of the column takes.
 */
const cellLines = (page) =>
  page.evaluate(() => {
    const heads = [...document.querySelectorAll('.cert-table thead th')].map((th) =>
      th.innerText.replace(/[▲▼]/g, '').trim(),
    );
    const most = {};
    for (const tr of document.querySelectorAll('.cert-table tbody tr.cert-row')) {
      if (tr.querySelector('td.unparsed')) continue;
      [...tr.children].forEach((td, i) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
        // Boxes on one line share their middle give or take a few pixels.
        const mids = rects.map((r) => r.top + r.height / 2).sort((a, b) => a - b);
        const lines = mids.filter((m, j) => j === 0 || m - mids[j - 1] > 6).length;
        most[heads[i]] = Math.max(most[heads[i]] ?? 0, lines);
      });
    }
    return most;
  });

/**
 * The drawn rows with parsed data whose cells but the expiry's hold one line
 * and whose expiry pill is one of days («150 d»; «caducado hace {n} d» is
 * longer): how far under its date the pill is drawn, and the row's height
 * within its cells' padding against a line's.
 */
const pillRows = (page) =>
  page.evaluate(() => {
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const mids = [...range.getClientRects()]
        .filter((r) => r.width > 0 && r.height > 0)
        .map((r) => r.top + r.height / 2)
        .sort((a, b) => a - b);
      return mids.filter((m, j) => j === 0 || m - mids[j - 1] > 6).length;
    };
    return [...document.querySelectorAll('.cert-table tbody tr.cert-row')].flatMap((tr) => {
      const cell = tr.querySelector('td.expiry-cell');
      const pill = cell?.querySelector('.pill');
      if (!pill || !/^\d+ d$/.test(pill.textContent.trim())) return [];
      if ([...tr.children].some((td) => td !== cell && lines(td) > 1)) return [];
      const date = cell.querySelector('span').getBoundingClientRect();
      const s = getComputedStyle(cell);
      const inner =
        tr.getBoundingClientRect().height -
        parseFloat(s.paddingTop) -
        parseFloat(s.paddingBottom) -
        parseFloat(s.borderBottomWidth);
      return [
        {
          holder: tr.querySelector('td.holder-cell').innerText.trim(),
          pill: pill.textContent.trim(),
          under: Math.round(pill.getBoundingClientRect().top - date.top),
          inner: Math.round(inner),
          line: Math.round(date.height),
        },
      ];
    });
  });

/** The table's headings as drawn, with their widths and whether they stay inside the table. */
const tableHeadings = (page) =>
  page.evaluate(() => {
    const wrap = document.querySelector('.table-wrap').getBoundingClientRect();
    return [...document.querySelectorAll('.cert-table thead th')]
      .filter((th) => th.getBoundingClientRect().width > 0)
      .slice(1)
      .map((th) => {
        const r = th.getBoundingClientRect();
        return {
          text: th.innerText.replace(/[▲▼]/g, '').trim(),
          width: r.width,
          inside: r.left >= wrap.left - 1 && r.right <= wrap.right + 1,
        };
      });
  });

test('the certificates table at 960, 1280, 1920 and 2560 at scale 2: the holder widest, the least needed columns gone', async () => {
  // One page at scale 1, laid out anew at each width (the table follows the
  // width it is given); one at scale 2.
  let page = null;
  for (const size of TABLE_SIZES) {
    if (page === null || size.scale) {
      await page?.close();
      ({ page } = await openInBrowser(suite.browser, harness.url, {
        goto: false,
        replies: shellReplies,
        viewport: { width: size.width, height: size.height },
        deviceScaleFactor: size.scale ?? 1,
        timezoneId: TZ,
        locale: 'es-ES',
      }));
      await page.goto(new URL('/', harness.url).href);
    } else {
      await page.setViewportSize({ width: size.width, height: size.height });
      await page.evaluate(() => window.scrollTo(0, 0));
    }
    const rows = page.locator('.cert-table tbody tr.cert-row');
    await rows.nth(CERTIFICATES - 1).waitFor();
    await page.evaluate(() => document.fonts.ready);
    for (const state of ['closed', 'open']) {
      if (state === 'open') {
        await rows.filter({ hasText: SEAL }).locator('td.holder-cell').click();
        await page.locator('.cert-panel').waitFor();
      }
      const where = `${size.name}, panel ${state}`;
      const drawn = async () => (await tableHeadings(page)).map((h) => h.text).join();
      await until(async () => (await drawn()) === size[state].join(), { what: `${where}: the columns` }).catch(
        () => {},
      );
      const heads = await tableHeadings(page);
      assert.deepEqual(
        heads.map((h) => h.text),
        size[state],
        where,
      );
      assert.deepEqual(
        heads.filter((h) => !h.inside).map((h) => h.text),
        [],
        `${where}: every column inside the table`,
      );
      const holder = heads[0].width;
      for (const h of heads.slice(1))
        assert.ok(h.width < holder, `${where}: «${h.text}» ${h.width} px, the holder ${holder} px`);
      if (state === 'closed' && size.oneLine) {
        const lines = await cellLines(page);
        assert.deepEqual(
          size.oneLine.filter((c) => lines[c] !== 1).map((c) => `«${c}» on ${lines[c]} lines`),
          [],
          `${where}: the label columns on one line`,
        );
        // The holder's column has its room (a quarter of the table), not the room the others need.
        const table = heads.reduce((sum, h) => sum + h.width, 0);
        assert.ok(holder <= 0.35 * table, `${where}: the holder ${Math.round(holder)} px of ${Math.round(table)} px`);
      }
      if (state === 'closed' && size.pillBeside) {
        const beside = await pillRows(page);
        assert.ok(beside.length >= 10, `${where}: ${beside.length} rows of one-line texts with a pill of days`);
        assert.deepEqual(
          beside
            .filter((r) => Math.abs(r.under) > 1 || r.inner > 1.5 * r.line)
            .map(
              (r) =>
                `«${r.holder}»: «${r.pill}» ${r.under} px under its date, the row ${r.inner} px for lines of ${r.line} px`,
            ),
          [],
          `${where}: the pill beside its date, the row one line tall`,
        );
      }
      // At scale 2 the page is laid out as at 1280×720, which axe-core has looked at.
      await shot(page, size, state === 'open' ? 'certificados-panel' : 'certificados', { axe: !size.scale });
      assert.deepEqual(await layoutFaults(page), [], where);
    }
    await page.keyboard.press('Escape');
    await page.locator('.cert-panel').waitFor({ state: 'detached' });
  }
  await page.close();
});

// The pending notifications on a laptop's screen at every text size and on a
// wide one: the issuing body's and the subject's texts take the row's width
// (half of it each beside the other, or all of it), not the narrow columns of
// a table of six, so a notification takes fewer lines and a screen holds more
// of them (on the main line before this layout, 6.4 at 1366×768 and 3.7 with
// the text at 1.25); at 1920 the table keeps its columns.
const LIST_SIZES = [
  { ...PAGE_SIZES.find((s) => s.name === '1366x768'), share: 0.45, perScreen: 7 },
  { ...PAGE_SIZES.find((s) => s.name === '1366x768-texto125'), share: 0.45, perScreen: 4.5 },
  { ...PAGE_SIZES.find((s) => s.name === '1366x768-texto150'), share: 0.9 },
  { ...PAGE_SIZES.find((s) => s.name === '1920x1080'), table: true },
];

test('the notifications at 1366 (text 1, 1.25, 1.5) and 1920: the issuing body and the subject take the row’s width', async () => {
  for (const size of LIST_SIZES) {
    const { page, errors } = await openPage(size);
    await page.goto(new URL('/notificaciones', harness.url).href);
    const items = page.getByTestId('notif-item');
    await items.first().waitFor();
    await page.evaluate(() => document.fonts.ready);
    await items.first().evaluate((tr) => window.scrollBy(0, tr.getBoundingClientRect().top));
    await shot(page, size, 'notificaciones-lista', { axe: false });
    assert.deepEqual(await layoutFaults(page), [], size.name);
    const rows = await items.evaluateAll((trs) =>
      trs.map((tr) => {
        const width = (sel) => tr.querySelector(sel).getBoundingClientRect().width;
        const r = tr.getBoundingClientRect();
        return { height: r.height, emisor: width('td.emisor') / r.width, concepto: width('td.concepto') / r.width };
      }),
    );
    const view = await page.evaluate(() => window.innerHeight);
    const mean = rows.reduce((sum, r) => sum + r.height, 0) / rows.length;
    const perScreen = view / mean;
    const narrowest = Math.min(...rows.flatMap((r) => [r.emisor, r.concepto]));
    const where = `${size.name}: texts ${Math.round(narrowest * 100)} % of the row at the least, ${perScreen.toFixed(2)} notifications a screen (${Math.round(mean)} px each)`;
    if (size.table) {
      // A wide screen keeps the table: the headings show, a row is one line of cells.
      assert.equal(await page.locator('[data-testid="notif-list"] thead th').first().isVisible(), true, where);
    } else {
      assert.ok(narrowest >= size.share, where);
      if (size.perScreen) assert.ok(perScreen >= size.perScreen, where);
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
});

/**
 * Presses Tab (Shift+Tab with `back`), at most `limit` times, until the
 * focused element matches `selector` and, with `text`, shows that text.
 */
async function tabTo(page, selector, { text, limit = 80, back = false } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const there = await page.evaluate(
      ([sel, want]) => {
        const el = document.activeElement;
        if (!el?.matches(sel)) return false;
        return want === undefined || el.innerText.trim() === want || el.innerText.trim().startsWith(`${want} `);
      },
      [selector, text],
    );
    if (there) return;
  }
  throw new Error(`no Tab reaches ${selector}${text ? ` «${text}»` : ''}`);
}
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { tag: el?.tagName.toLowerCase(), text: (el?.innerText || el?.getAttribute('aria-label') || '').trim() };
  });

test('an office worker by keyboard alone: search, a panel, a dialog closed with Escape, the client filter, archiving', async () => {
  const size = SIZES[1];
  const { page, errors } = await openPage(size);
  await page.goto(new URL('/', harness.url).href);
  const rows = page.locator('.cert-table tbody tr.cert-row');
  await rows.nth(CERTIFICATES - 1).waitFor();

  // Search, then open the one row's panel from its holder.
  await tabTo(page, 'input.search');
  await page.keyboard.type('fernández de la');
  await until(async () => (await rows.count()) === 1, { what: 'the one row found' });
  await tabTo(page, '.cert-row .row-open');
  await page.keyboard.press('Enter');
  const panel = page.locator('.cert-panel');
  await panel.waitFor();
  assert.match(await panel.locator('h2').innerText(), /FERNÁNDEZ DE LA TORRE/);
  // Space on the same button closes it again; Enter opens it anew.
  await page.keyboard.press('Space');
  await panel.waitFor({ state: 'detached' });
  await page.keyboard.press('Enter');
  await panel.waitFor();

  // Watching the holder from the panel: the button goes with its block and
  // the focus moves to the block drawn in its place; and back.
  await tabTo(page, '.cert-panel button', { text: 'Vigilar notificaciones de este titular' });
  await page.keyboard.press('Space');
  await panel.getByRole('button', { name: 'Dejar de vigilar este titular' }).waitFor();
  await until(async () => (await focused(page)).text === 'Comprobar DEHú', { what: 'the focus on «Comprobar DEHú»' });
  await tabTo(page, '.cert-panel button', { text: 'Dejar de vigilar este titular' });
  await page.keyboard.press('Enter');
  await panel.getByRole('button', { name: 'Vigilar notificaciones de este titular' }).waitFor();
  await until(async () => (await focused(page)).text === 'Vigilar notificaciones de este titular', {
    what: 'the focus on «Vigilar notificaciones de este titular»',
  });

  // A dialog opens by keyboard; Tab goes round its own controls only, each
  // visibly focused; Escape closes it, the focus back on its button.
  await tabTo(page, 'button', { text: 'Añadir certificado…', back: true });
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const controls = await dialog.evaluate(
    (d) =>
      [...d.querySelectorAll('button, input, select, textarea, a[href]')].filter(
        (c) => !c.disabled && c.getClientRects().length > 0,
      ).length,
  );
  const round = [];
  for (const key of [...Array(controls + 2).fill('Tab'), ...Array(controls + 2).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    round.push(
      await page.evaluate((k) => {
        const el = document.activeElement;
        const d = document.querySelector('dialog[open]');
        const where = el === d ? 'the dialog box' : d.contains(el) ? 'in' : `out (${el?.tagName.toLowerCase()})`;
        const seen = getComputedStyle(el).outlineStyle !== 'none' ? '' : ', no focus ring';
        return where === 'in' && seen === ''
          ? 'in'
          : `${k}: ${where}${seen} «${(el.innerText || el.getAttribute('aria-label') || '').trim()}»`;
      }, key),
    );
  }
  assert.deepEqual(
    round.filter((r) => r !== 'in'),
    [],
    `Tab and Shift+Tab round the dialog's ${controls} controls`,
  );
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal((await focused(page)).text, 'Añadir certificado…');

  // The client filter's typed search: Enter takes the first match.
  await tabTo(page, 'input.search');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await tabTo(page, '.client-filter-button');
  await page.keyboard.press('Enter');
  await page.keyboard.type('tall');
  assert.equal(await page.locator('.client-filter-list li.highlight').innerText(), 'Talleres Núñez\n3');
  await page.keyboard.press('Enter');
  await until(async () => (await rows.count()) === 3, { what: 'the client’s three rows' });
  assert.match(await page.locator('.client-filter-button').innerText(), /Talleres Núñez/);

  // «Comprobar todos» keeps the focus when it is done.
  await page.goto(new URL('/notificaciones', harness.url).href);
  const items = page.getByTestId('notif-item');
  await items.first().waitFor();
  await tabTo(page, 'button', { text: 'Comprobar todos' });
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: /^Comprobando/ }).waitFor();
  await page.getByRole('button', { name: 'Comprobar todos', exact: true }).waitFor();
  await until(async () => (await focused(page)).text === 'Comprobar todos', {
    what: 'the focus on «Comprobar todos» after the pass',
  });

  // Archiving a notification keeps the focus in the list; so does restoring it.
  const before = await items.count();
  await tabTo(page, '[data-testid="notif-item"] button', { text: 'Archivar' });
  const archived = await page.evaluate(() => document.activeElement.closest('tr').dataset.id);
  await page.keyboard.press('Enter');
  await until(async () => (await items.count()) === before - 1, { what: 'the item archived' });
  const inList = () => page.evaluate(() => Boolean(document.activeElement?.closest('[data-testid="notif-list"]')));
  await until(inList, { what: 'the focus back in the list' });
  // On the button of the row that took the archived one's place.
  assert.deepEqual(await focused(page), { tag: 'button', text: 'Archivar' });
  await tabTo(page, '[data-testid="notif-list"] button', { text: 'Archivadas', back: true });
  await page.keyboard.press('Enter');
  await tabTo(page, `[data-id="${archived}"] button`, { text: 'Restaurar' });
  await page.keyboard.press('Enter');
  await page.locator(`[data-id="${archived}"]`).waitFor({ state: 'detached' });
  await until(inList, { what: 'the focus back in the list after restoring' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('every page by Tab: from its last control round to its first and back, never a stop on nothing', async () => {
  const { page, errors } = await openPage(SIZES[1]);
  // Where the focus is: which of the page's Tab stops (first, last, another),
  // or nothing; and whether it shows its ring.
  const where = () =>
    page.evaluate(() => {
      const stops = [
        ...document.querySelectorAll(
          'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])',
        ),
      ].filter((c) => !c.disabled && c.tabIndex >= 0 && c.getClientRects().length > 0);
      const el = document.activeElement;
      if (!el || el === document.body || el === document.documentElement) return 'nothing';
      const at = el === stops[0] ? 'first' : el === stops.at(-1) ? 'last' : `another (${el.tagName.toLowerCase()})`;
      return getComputedStyle(el).outlineStyle === 'none' ? `${at}, no ring` : at;
    });
  const seen = {};
  for (const route of ROUTES) {
    await page.goto(new URL(route.path, harness.url).href);
    await page.locator(route.ready).first().waitFor();
    // From the first stop back to the last, then on round to the first.
    await page.locator('aside a[href]').first().focus();
    assert.match(await where(), /^first/, route.path);
    const round = [];
    for (const key of ['Shift+Tab', 'Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      round.push(`${key}: ${await where()}`);
    }
    seen[route.path] = round;
  }
  const want = ['Shift+Tab: last', 'Tab: first', 'Shift+Tab: last'];
  assert.deepEqual(seen, Object.fromEntries(ROUTES.map((r) => [r.path, want])));
  assert.deepEqual(errors, []);
  await page.close();
});

// axe-core looked at every view above (each screenshot): what is critical or
// serious fails here; what is minor or moderate stays listed in axe.json.
test('no critical or serious accessibility fault on any page or dialog at either size', () => {
  assert.ok(axeViews >= ROUTES.length * SIZES.length, `axe-core looked at ${axeViews} views`);
  const grave = axeFound
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${v.size} ${v.view}: ${v.id} (${v.impact}, ${v.nodes})`);
  assert.deepEqual(grave, []);
});
