// Texts of the synchronisation page. A count of one takes the singular
// (lib/plural.js).
import { count, plural } from '../lib/plural.js';
import { limits } from '../lib/defaults.js';

export const sincronizacionTexts = {
  title: 'Sincronización',
  folderCard: 'Carpeta compartida de la organización',
  folderTextStart:
    'Una carpeta que todos los equipos de la gestoría vean (OneDrive, Google Drive, Dropbox, unidad de red). Dentro se crea ',
  folderCode: 'velmoranquist/',
  folderTextEnd: ' con los certificados y sus datos, siempre cifrados con la contraseña de la organización.',
  folderField: 'Carpeta',
  folderNone: 'Sin configurar',
  chooseFolder: 'Elegir carpeta…',
  loading: 'Comprobando la bóveda…',
  createTitle: 'Crear la bóveda de la organización',
  createText:
    'En esa carpeta no hay ninguna bóveda. Elige la contraseña de la organización: la necesitará cada equipo la primera vez. Guárdala en un lugar seguro, sin ella no se puede recuperar nada.',
  orgPassword: 'Contraseña de la organización',
  repeatPassword: 'Repite la contraseña',
  remember: 'Recordar la contraseña en este equipo',
  create: 'Crear bóveda',
  creating: 'Creando…',
  openTitle: 'Abrir la bóveda',
  openText: 'En esa carpeta ya hay una bóveda. Introduce la contraseña de la organización.',
  open: 'Abrir',
  opening: 'Abriendo…',
  openCard: 'Bóveda abierta',
  identifier: 'Identificador ',
  rememberedYes: ' · contraseña recordada en este equipo',
  rememberedNo: ' · contraseña no guardada en este equipo',
  syncNow: 'Sincronizar ahora',
  syncing: 'Sincronizando…',
  close: 'Cerrar',
  forget: 'Olvidar contraseña en este equipo',
  entriesCard: 'Certificados en la bóveda',
  entriesText:
    'Los datos (alias, responsable, notas…) se sincronizan solos al abrir la app y cada cinco minutos; gana el último cambio. Los certificados de la bóveda que no estén en este equipo aparecen en Certificados como «No instalado aquí» con el botón Instalar.',
  entriesLoading: 'Cargando los certificados de la bóveda…',
  busy: {
    create: 'Creando la bóveda…',
    open: 'Abriendo la bóveda…',
    close: 'Cerrando la bóveda…',
    forget: 'Olvidando la contraseña en este equipo…',
    entries: 'Leyendo los certificados de la bóveda…',
    sync: 'Sincronizando con la carpeta compartida…',
  },
  entriesNone:
    'Todavía no hay certificados en la bóveda. Para añadir uno, pulsa un certificado en la pantalla Certificados y elige «Guardar en la bóveda».',
  columns: { holder: 'Titular', kind: 'Tipo', provider: 'Fabricante', expires: 'Caduca', owner: 'Responsable' },
  exportTitle: 'Copia de seguridad o traspaso',
  exportText:
    'Guarda toda la bóveda en un único fichero .certvault con una contraseña propia (distinta de la de la organización). Sirve de copia de seguridad o para entregar los certificados a otra gestoría.',
  filePassword: 'Contraseña del fichero',
  exportButton: 'Exportar .certvault…',
  importTitle: 'Importar un fichero .certvault',
  importText:
    'Los certificados y sus datos entran en esta bóveda. Si alguno ya existía, se conserva el cambio más reciente.',
  chooseFile: 'Elegir fichero…',
  fileField: 'Fichero',
  fileNone: 'Ningún fichero elegido',
  importButton: 'Importar',
  passwordsDiffer: 'Las dos contraseñas no coinciden.',
  filePasswordsDiffer: 'Las dos contraseñas del fichero no coinciden.',
  orgPasswordShort: `la contraseña de la organización debe tener al menos ${limits.minPasswordChars} caracteres`,
  filePasswordShort: `la contraseña del fichero debe tener al menos ${limits.minPasswordChars} caracteres`,
  created: 'Bóveda creada y abierta.',
  opened: 'Bóveda abierta.',
  closed: 'Bóveda cerrada en esta sesión.',
  forgotten: 'Contraseña olvidada en este equipo.',
  synced: (time, pulled, pushed, available) =>
    `Sincronizado a las ${time}: ${count(pulled, 'cambio recibido', 'cambios recibidos')}, ${count(pushed, 'enviado', 'enviados')}, ${count(available, 'certificado', 'certificados')} de la bóveda sin instalar en este equipo.`,
  syncUnread: (texts) => `No se ha podido leer todo de la bóveda: ${texts}.`,
  exported: (n) => `Copia guardada con ${count(n, 'certificado', 'certificados')}.`,
  imported: (added, updated, skipped) =>
    `Importado: ${count(added, 'nuevo', 'nuevos')}, ${count(updated, 'actualizado', 'actualizados')}, ${skipped} ${plural(skipped, 'ya estaba al día', 'ya estaban al día')}.`,
  importLeftOut: (n, texts) =>
    `${plural(n, 'No se ha importado', 'No se han importado')} ${count(n, 'certificado', 'certificados')} del fichero: ${texts}.`,
  leftOutName: (holder, shortFingerprint) =>
    holder ? `${holder} (huella ${shortFingerprint}…)` : `huella ${shortFingerprint}…`,
  folderDialog: 'Carpeta compartida de la organización',
  fileDialog: 'Fichero .certvault',
  saveDialog: 'Guardar copia de la bóveda',
  filterName: 'Bóveda Velmoranquist',
  filterExtension: 'certvault',
};
