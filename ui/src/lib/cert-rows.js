// The rows of the certificate lists: each certificate, and a pseudo-row for
// each agency client watched on DEHú without a certificate in the app.
import { certificatesList, dehuClientsList } from './commands.js';
import { defaultCertMeta } from './defaults.js';

export const isClientKey = (key) => typeof key === 'string' && key.startsWith('NIF:');

export function clientToCertRow(client) {
  const meta = defaultCertMeta(client.key);
  meta.client = 'sin certificado en la app';
  meta.dehu_enabled = client.enabled;
  return {
    fingerprint: client.key,
    display_name: client.nombre,
    der_base64: '',
    has_private_key: false,
    active: true,
    source: 'vault',
    writable: false,
    info: {
      holder: client.nombre,
      nif: client.nif,
      fingerprint: client.key,
      organization_id: client.entidad ? client.nif : null,
      given_name: null,
      surname: null,
      organization: null,
      kind: 'persona-fisica',
      provider: 'otro',
      issuer_cn: '',
      serial: '',
      not_before: '',
      not_after: '',
      not_after_ts: 0,
      can_sign: false,
    },
    days_left: null,
    parse_error: null,
    meta,
    on_this_machine: true,
    in_vault: false,
    dehu: client.dehu ?? null,
  };
}

/** Certificate rows followed by one pseudo-row per agency client. */
export async function loadAllRows() {
  const [list, clients] = await Promise.all([certificatesList(), dehuClientsList()]);
  return [...list.certificates, ...clients.map(clientToCertRow)];
}
