// The word of a count, and every text of the pages that carries one: the
// singular for exactly one, the texts as they were for every other count.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { count, plural } from '../src/lib/plural.js';
import { certificadosTexts as T, panelTexts as P } from '../src/strings/certificados.js';
import { notificacionesTexts as N } from '../src/strings/notificaciones.js';
import { sincronizacionTexts as S } from '../src/strings/sincronizacion.js';
import { ajustesTexts as A } from '../src/strings/ajustes.js';
import { layoutTexts as L } from '../src/strings/layout.js';
import { documentosTexts as D } from '../src/strings/documentos.js';

test('plural and count: the singular for one only', () => {
  for (const [n, word] of [
    [1, 'día'],
    [0, 'días'],
    [2, 'días'],
    [21, 'días'],
    [-1, 'días'],
    ['1', 'días'],
    [null, 'días'],
  ]) {
    assert.equal(plural(n, 'día', 'días'), word, `plural(${n})`);
  }
  assert.equal(count(1, 'día', 'días'), '1 día');
  assert.equal(count(0, 'día', 'días'), '0 días');
  assert.equal(count(12, 'día', 'días'), '12 días');
});

// [text at one, text at three, the function of the count]
const cases = [
  ['queda 1 día', 'quedan 3 días', (n) => P.daysRemaining(n)],
  [' (1 día)', ' (3 días)', (n) => P.daysLeft(n)],
  [' (hace 1 día)', ' (hace 3 días)', (n) => P.daysAgo(n)],
  [
    'El único certificado de este equipo no es de firma (Developer ID, autofirmados…). Activa «Mostrar otros certificados» para verlo.',
    'Los 3 certificados de este equipo no son de firma (Developer ID, autofirmados…). Activa «Mostrar otros certificados» para verlos.',
    (n) => T.noSigning(n),
  ],
  ['1 seleccionado', '3 seleccionados', (n) => T.selectedCount(n)],
  [
    'Asignado 1 certificado al cliente «Alfa».',
    'Asignados 3 certificados al cliente «Alfa».',
    (n) => T.assigned(n, 'Alfa'),
  ],
  ['Cliente quitado de 1 certificado.', 'Cliente quitado de 3 certificados.', (n) => T.clientRemoved(n)],
  ['Activados: 1 certificado.', 'Activados: 3 certificados.', (n) => T.bulkDone('Activados', n)],
  ['Exportado 1 certificado a CSV.', 'Exportados 3 certificados a CSV.', (n) => T.csvExported(n)],
  ['· 1 certificado', '· 3 certificados', (n) => T.groupCount(n)],
  ['1 pendiente', '3 pendientes', (n) => T.pendingPill(n)],
  ['1 notificación · 1 comunicación', '3 notificaciones · 3 comunicaciones', (n) => T.pendingHint(n, n)],
  ['DEHú · 1 vigilado de 4 con NIF', 'DEHú · 3 vigilados de 4 con NIF', (n) => N.headerLine(n, 4)],
  ['pendiente de comparecer', 'pendientes de comparecer', (n) => N.pendingCaption(n)],
  ['certificado con pendientes', 'certificados con pendientes', (n) => N.withPendingCaption(n)],
  [
    '1 titular · 1 con pendientes · 1 pendiente',
    '3 titulares · 3 con pendientes · 3 pendientes',
    (n) => N.holdersNote(n, n, n),
  ],
  [
    'Nada pendiente: la única que había está archivada.',
    'Nada pendiente: las 3 que había están archivadas.',
    (n) => N.allArchived(n),
  ],
  ['1 pendiente', '3 pendientes', (n) => L.badgeLabel(n)],
  [
    'Sincronizado a las 09:07: 1 cambio recibido, 1 enviado, 1 certificado de la bóveda sin instalar en este equipo.',
    'Sincronizado a las 09:07: 3 cambios recibidos, 3 enviados, 3 certificados de la bóveda sin instalar en este equipo.',
    (n) => S.synced('09:07', n, n, n),
  ],
  ['Copia guardada con 1 certificado.', 'Copia guardada con 3 certificados.', (n) => S.exported(n)],
  [
    'Importado: 1 nuevo, 1 actualizado, 1 ya estaba al día.',
    'Importado: 3 nuevos, 3 actualizados, 3 ya estaban al día.',
    (n) => S.imported(n, n, n),
  ],
  ['1 informe pendiente de enviar.', '3 informes pendientes de enviar.', (n) => A.telemetry.pending(n)],
  [' vigilado.', ' vigilados.', (n) => A.clients.watched(n)],
  [
    'El certificado de la gestoría caduca en 1 día. Renuévalo, márcalo como segundo certificado y añádelo en el alta de Gran Destinatario de cada cliente antes de que caduque.',
    'El certificado de la gestoría caduca en 3 días. Renuévalo, márcalo como segundo certificado y añádelo en el alta de Gran Destinatario de cada cliente antes de que caduque.',
    (n) => A.gestoria.renew(n),
  ],
  [
    'histórico de lo ya abierto · 1 titular vigilado',
    'histórico de lo ya abierto · 3 titulares vigilados',
    (n) => D.subtitle(n),
  ],
];

test('the count texts read in the singular for one and as before for other counts', () => {
  for (const [one, three, text] of cases) {
    assert.equal(text(1), one);
    assert.equal(text(3), three);
    // Zero keeps the plural.
    assert.equal(text(0), three.replaceAll('3', '0'));
  }
});
