// The expiry levels and the reading of DEHú's error texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { defaultSettings } from '../src/lib/defaults.js';
import { expiryLevel, dehuErrorCode, dehuErrorLabel } from '../src/lib/rules.js';

test('expiryLevel with the default thresholds', () => {
  const cases = [
    [null, ''],
    [-1, 'expired'],
    [0, 'critical'],
    [15, 'critical'],
    [16, 'alert'],
    [30, 'alert'],
    [31, 'warn'],
    [60, 'warn'],
    [61, 'ok'],
  ];
  for (const [days, level] of cases) assert.equal(expiryLevel(days, defaultSettings), level, `${days}`);
});

test('dehuErrorCode and dehuErrorLabel', () => {
  const codes = [
    ['rechazo 4102 del servicio', '4102'],
    ['código 41023', null],
    ['(4103) y 4102', '4103'],
    ['año (2024)', '2024'],
    ['x4102', null],
    [undefined, null],
    ['_4102', null],
  ];
  for (const [text, code] of codes) assert.equal(dehuErrorCode(text), code, String(text));
  const labels = [
    ['respuesta HTTP 503 del servidor', 'sin conexión con DEHú'],
    ['DEHú ha rechazado la consulta (5001)', 'rechazado por DEHú (5001)'],
    ['DEHú ha rechazado la consulta (4102)', 'no dado de alta en DEHú'],
    ['DEHú ha rechazado la consulta', 'rechazado por DEHú (?)'],
    ['No se ha podido FIRMAR la petición', 'sin permiso para usar la clave'],
    ['el certificado no lleva NIF', 'sin NIF ni CIF'],
    ['otra cosa', 'error de DEHú'],
  ];
  for (const [text, label] of labels) assert.equal(dehuErrorLabel(text), label, text);
});
