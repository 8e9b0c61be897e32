// The Spanish names of the core's codes: certificate kinds, providers,
// stores and the states of a notification.

export const kindLabels = {
  'persona-fisica': 'Persona física',
  representante: 'Representante',
  'sello-empresa': 'Sello de empresa',
  'dnie-autenticacion': 'DNIe (autenticación)',
  'dnie-firma': 'DNIe (firma)',
  ca: 'Autoridad de certificación',
  otro: 'Otro',
};
export const providerLabels = {
  fnmt: 'FNMT',
  camerfirma: 'Camerfirma',
  dnie: 'DNIe',
  accv: 'ACCV',
  izenpe: 'Izenpe',
  otro: 'Otro',
};
export const sourceLabels = {
  'windows-user': 'Windows (usuario)',
  'windows-machine': 'Windows (equipo)',
  macos: 'macOS',
  vault: 'Bóveda',
};
export const estadoLabels = {
  ACEPTADA: 'Aceptada',
  LEIDA: 'Leída',
  RECHAZADA: 'Rechazada',
  EXPIRADA: 'Expirada',
  REALIZADA_TEU: 'Publicada en el TEU',
};
