// Texts of the settings page. Functions build the texts that carry a value;
// the page inserts every one of them as text. A count of one takes the
// singular (lib/plural.js).
import { count, plural } from '../lib/plural.js';
import { limits } from '../lib/defaults.js';

export const ajustesTexts = {
  title: 'Ajustes',

  profile: {
    heading: 'Tu gestoría',
    intro: 'Quién usa Velmoranquist y cómo contactar contigo si algo falla o para ofertas, solo si lo autorizas.',
    orgName: 'Gestoría o despacho',
    contactName: 'Persona de contacto',
    contactPhone: 'Teléfono',
    contactEmail: 'Correo',
    consent: 'Podéis llamarme o escribirme para contarme ofertas y novedades de Velmoranquist.',
    save: 'Guardar',
    saved: 'Datos guardados.',
  },

  telemetry: {
    heading: 'Datos de uso e informes de error',
    switch: 'Compartir datos de uso con Marlowquendis Var',
    noteStart: 'Una vez al día se envía: versión de la app y del sistema,',
    noteMiddle:
      'número de certificados y de los que caducan pronto, si hay bóveda y cuántos certificados se vigilan en DEHú, más los errores que haya dado la app.',
    never: 'Nunca',
    neverEnd: 'se envían los certificados, sus titulares, NIF o notificaciones.',
    lastPing: (date) => `Último envío: ${date}.`,
    pending: (n) => `${count(n, 'informe pendiente', 'informes pendientes')} de enviar.`,
    reportLabel: '¿Algo no funciona? Cuéntanoslo',
    reportPlaceholder: 'Qué estabas haciendo y qué ha pasado…',
    reportSend: 'Enviar informe de error',
    reportSending: 'Enviando…',
    reportSent: 'Informe enviado. Gracias: lo revisamos y, si has dejado contacto, te decimos algo.',
    reportQueued: (reply) => `Informe guardado (${reply}); se enviará con la próxima conexión.`,
    reportFailed: (error) => `No se pudo enviar ahora (${error}). Queda guardado y se reintentará.`,
  },

  dehu: {
    heading: 'Notificaciones DEHú',
    intro:
      'Elige qué certificados se consultan en DEHú. Ninguno se vigila hasta que lo marques: el servicio de notificaciones suele facturarse por cliente.',
    watchedOf: (total) => ` de ${total} vigilados.`,
    none: 'No hay certificados con NIF.',
    searchPlaceholder: 'Buscar por nombre, empresa, NIF o cliente…',
    searchLabel: 'Buscar certificado',
    watchAll: 'Vigilar todos',
    watchShown: 'Vigilar los mostrados',
    watchNone: 'Ninguno',
    onlyInVault: '· solo en la bóveda',
    noMatch: (search) => `Ningún certificado coincide con «${search}».`,
  },

  gestoria: {
    heading: 'Certificado de la gestoría',
    // The explanation in pieces: the two bold words stand between them.
    introStart:
      'Con el certificado de la gestoría se consulta DEHú de todos los clientes que lo hayan autorizado, aunque su certificado no esté en la app. Cada cliente lo autoriza una vez, al darse de alta como Gran Destinatario en DEHú, pegando la parte pública de este certificado. Mejor un ',
    introSeal: 'sello de empresa',
    introMiddle: ' o el de ',
    introRepresentative: 'representante',
    introEnd:
      ' de la gestoría. DEHú admite dos, para renovar sin cortes. Si DEHú no lo acepta para un cliente, se prueba con el certificado del propio cliente.',
    pickers: ['Certificado', 'Segundo certificado (renovación)'],
    noneChoice: ['Ninguno: cada cliente con su certificado', 'Ninguno'],
    kindWords: {
      'sello-empresa': 'sello',
      representante: 'representante',
      'persona-fisica': 'persona física',
    },
    expiresIn: (days) => ` · caduca en ${days} d`,
    saved:
      'Guardado. Cada cliente tiene que añadir este certificado en su alta de Gran Destinatario en DEHú: la guía de Notificaciones te lo copia.',
    notInstalled: [
      'El certificado de la gestoría no está instalado en este equipo: instálalo desde la bóveda para consultar con él.',
      'El segundo certificado de la gestoría no está instalado en este equipo: instálalo desde la bóveda para consultar con él.',
    ],
    renew: (days) =>
      `El certificado de la gestoría caduca en ${count(days, 'día', 'días')}. Renuévalo, márcalo como segundo certificado y añádelo en el alta de Gran Destinatario de cada cliente antes de que caduque.`,
  },

  clients: {
    heading: 'Clientes sin certificado en la app',
    intro: 'Titulares que se vigilan solo con su NIF, con el certificado de la gestoría.',
    watched: (n) => plural(n, ' vigilado.', ' vigilados.'),
    entidad: ' · entidad',
    checked: ' · comprobado',
    remove: 'Quitar',
    confirm: (nombre, nif) => `¿Dejar de vigilar a ${nombre} (${nif})? No se borra nada en DEHú.`,
    confirmTitle: 'Quitar titular',
    confirmCancel: 'Cancelar',
    nifPlaceholder: 'NIF o CIF',
    nifLabel: 'NIF del cliente',
    namePlaceholder: 'Nombre o razón social',
    nameLabel: 'Nombre del cliente',
    entity: 'Empresa o entidad',
    add: 'Añadir',
  },

  settings: {
    expiryHeading: 'Avisos de caducidad',
    expiryIntro: 'Días restantes a partir de los cuales un certificado se marca en amarillo, naranja y rojo.',
    warn: 'Aviso (amarillo)',
    alert: 'Alerta (naranja)',
    critical: 'Crítico (rojo)',
    notifyOnStartup: 'Avisar al abrir la app de los certificados por debajo del primer umbral',
    listHeading: 'Lista',
    showOther: 'Mostrar también los certificados que no son de firma (Developer ID, autofirmados, autoridades)',
    onboardingDismissed: 'La bienvenida del primer arranque está descartada.',
    onboardingShow: 'Volver a mostrarla',
    onboardingEnd: ' (se aplica al guardar).',
    backupHeading: 'Copias de seguridad de la bóveda',
    backupIntro: `Cada día, al abrir la app con la bóveda abierta, se guarda una copia completa de la bóveda en formato .certvault en una carpeta de este equipo (se conservan las últimas ${limits.backupsKept}). Se abre con la contraseña de la organización desde Sincronización → Importar.`,
    backupFolder: 'Carpeta de copias',
    backupUnset: 'Sin configurar (copias desactivadas)',
    backupChoose: 'Elegir carpeta…',
    backupPickerTitle: 'Carpeta para las copias de seguridad',
    backupNow: 'Hacer copia ahora',
    backupRunning: 'Copiando…',
    lastBackup: (date) => `Última copia: ${date}`,
    backupIncomplete: (error) => `La última copia no se ha hecho entera: ${error}`,
    backupFailed: (error) => `La última copia no se ha podido hacer: ${error}`,
    backupFolderSaved: 'Carpeta guardada. La primera copia se hará ahora si la bóveda está abierta.',
    backupSaved: (path) => `Copia guardada en ${path}`,
    syncHeading: 'Sincronización',
    syncIntro: 'Carpeta compartida de la organización (OneDrive, Google Drive, Dropbox…).',
    syncFolder: 'Carpeta',
    syncPlaceholder: 'Sin configurar',
    save: 'Guardar',
    saving: 'Guardando…',
    saved: 'Guardado.',
  },
};
