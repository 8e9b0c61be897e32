// The expiry level of a certificate and what a DEHú error means to the office.

export const DEHU_NOT_REGISTERED = '4102';
export const DEHU_NOT_AUTHORISED = '4103';

/** The service portal's public page where a holder registers as a major recipient. */
export const dehuRegistrationPage = 'https://dehu.redsara.es/es/major-recipient';

export function expiryLevel(daysLeft, settings) {
  if (daysLeft === null || daysLeft === undefined) return '';
  if (daysLeft < 0) return 'expired';
  if (daysLeft <= settings.critical_days) return 'critical';
  if (daysLeft <= settings.alert_days) return 'alert';
  if (daysLeft <= settings.warn_days) return 'warn';
  return 'ok';
}

export function dehuErrorCode(text) {
  const t = text ?? '';
  const bracketed = /\((\d{4})\)/.exec(t);
  if (bracketed) return bracketed[1];
  const bare = /(?<![A-Za-z0-9_])4\d{3}(?![A-Za-z0-9_])/.exec(t);
  if (bare) return bare[0];
  return null;
}

export function dehuErrorLabel(text) {
  const t = text ?? '';
  const code = dehuErrorCode(t);
  if (code === DEHU_NOT_REGISTERED) return 'no dado de alta en DEHú';
  if (code === DEHU_NOT_AUTHORISED) return 'certificado no autorizado en DEHú';
  const low = t.toLowerCase();
  if (low.includes('no se ha podido firmar')) return 'sin permiso para usar la clave';
  if (
    low.includes('no se ha podido conectar') ||
    /http \d{3}/i.test(t) ||
    low.includes('timed out') ||
    low.includes('dns') ||
    low.includes('conexión')
  ) {
    return 'sin conexión con DEHú';
  }
  if (low.includes('no lleva nif')) return 'sin NIF ni CIF';
  if (low.includes('rechazado la consulta')) return `rechazado por DEHú (${code ?? '?'})`;
  return 'error de DEHú';
}
