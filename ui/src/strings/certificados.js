// Texts of the certificates page, its panel, its dialogs and the client filter.
// A count of one takes the singular (lib/plural.js).
import { count, plural } from '../lib/plural.js';

export const certificadosTexts = {
  title: 'Certificados',

  // Head
  counts: (visible, base) => `${visible} de ${base}`,
  vaultSynced: '· bóveda sincronizada',
  vaultNotWritten: (error) =>
    ` · los cambios de este equipo no se han podido guardar en la bóveda (se reintentará): ${error}`,
  vaultUnread: ' · la bóveda no se ha podido leer entera',
  vaultUnreadTitle: 'Lo que no se ha podido leer de la bóveda de la oficina:',
  notInstalledHere: (n) => ` · ${n} sin instalar aquí`,

  // Toolbar
  searchPlaceholder: 'Buscar por titular, alias, NIF, empresa, cliente, responsable o etiqueta',
  providerAll: 'Fabricante: todos',
  kindAll: 'Tipo: todos',
  statusAll: 'Estado: todos',
  ownerAll: 'Responsable: todos',
  groupByClient: 'Agrupar por cliente',
  collapseAll: 'Plegar todo',
  expandAll: 'Desplegar todo',
  showOthers: 'Mostrar otros certificados',
  showOthersHint: 'Developer ID, autofirmados y otros certificados que no sirven para firmar ante la administración',
  hiddenCount: (n) => ` (${n})`,
  clearFilters: 'Limpiar',
  addCert: 'Añadir certificado…',
  addCertHint: 'Instalar un certificado desde un fichero .p12 o .pfx',
  exportCsv: 'Exportar CSV',
  exportCsvHint: 'Exporta las filas visibles',

  // Table area
  loading: 'Leyendo los certificados del equipo…',
  noCerts: 'No se ha encontrado ningún certificado con clave privada en este equipo.',
  noSigning: (n) =>
    n === 1
      ? 'El único certificado de este equipo no es de firma (Developer ID, autofirmados…). Activa «Mostrar otros certificados» para verlo.'
      : `Los ${n} certificados de este equipo no son de firma (Developer ID, autofirmados…). Activa «Mostrar otros certificados» para verlos.`,
  noMatch: 'Ningún certificado coincide con los filtros.',

  // Table
  selectAllVisible: 'Seleccionar todo lo visible',
  selectRow: 'Seleccionar',
  columns: {
    holder: 'Titular',
    nif: 'NIF',
    kind: 'Tipo',
    provider: 'Fabricante',
    not_after: 'Caduca',
    dehu: 'DEHú',
    client: 'Cliente',
    owner: 'Responsable',
    source: 'Origen',
    active: 'Estado',
  },
  dehuColumnHint: 'Notificaciones y comunicaciones pendientes en DEHú',
  ascending: '▲',
  descending: '▼',
  ascendingLabel: 'orden ascendente',
  descendingLabel: 'orden descendente',
  noClientGroup: 'Sin cliente',
  groupCount: (n) => `· ${count(n, 'certificado', 'certificados')}`,
  duplicateBadge: (n) => `×${n} vigentes`,
  duplicateHintHead: 'Este titular tiene otros certificados vigentes:',
  duplicateHintLine: (name, date, here) => `${name} · caduca ${date}${here ? '' : ' · no instalado aquí'}`,
  unknownDate: '?',
  orgSeparator: ' · ',
  expiredAgo: (n) => `caducado hace ${n} d`,
  expiresToday: 'caduca hoy',
  daysLeft: (n) => `${n} d`,
  altaPending: 'alta pendiente',
  pendingPill: (n) => count(n, 'pendiente', 'pendientes'),
  pendingHint: (notificaciones, comunicaciones) =>
    `${count(notificaciones, 'notificación', 'notificaciones')} · ${count(comunicaciones, 'comunicación', 'comunicaciones')}`,
  upToDate: 'al día',
  checkedHint: (when) => `Comprobado ${when}`,
  unwatched: 'sin vigilar',
  unwatchedHint: 'No se vigila en DEHú (se activa en el panel, en lote o en Ajustes)',
  noDehu: '—',
  inVaultToo: ' · en bóveda',
  notInstalled: 'No instalado aquí',
  active: 'Activo',
  inactive: 'Inactivo',

  // Selection bar
  selectedCount: (n) => count(n, 'seleccionado', 'seleccionados'),
  watchHint: 'Consultar DEHú para estos certificados (el servicio de notificaciones suele facturarse por cliente)',
  checkHint: 'Consulta en DEHú las notificaciones pendientes (solo lectura)',
  clientField: 'Cliente…',
  assignClient: 'Asignar cliente',
  removeClient: 'Quitar cliente',
  assigned: (n, client) =>
    `${plural(n, 'Asignado', 'Asignados')} ${count(n, 'certificado', 'certificados')} al cliente «${client}».`,
  clientRemoved: (n) => `Cliente quitado de ${count(n, 'certificado', 'certificados')}.`,
  csvSelection: 'CSV de la selección',
  remove: 'Quitar…',
  removeHint: 'Quitar del equipo o de la bóveda (útil para limpiar caducados)',
  deselect: 'Deseleccionar',

  // Bulk runs
  bulkProgress: (label, done, total) => `${label}: ${done} de ${total}…`,
  bulkDone: (label, total) => `${label}: ${count(total, 'certificado', 'certificados')}.`,
  bulkFailures: (n) => `${n} con error:`,
  bulkFailureLine: (name, error) => `${name}: ${error}`,
  bulkClose: 'Cerrar',
  bulkCheckError: (error) => `Error: ${error}`,

  // CSV export
  csvTitle: 'Exportar a CSV',
  csvName: (day) => `certificados-${day}.csv`,
  csvFilter: 'CSV',
  csvExported: (n) => `${plural(n, 'Exportado', 'Exportados')} ${count(n, 'certificado', 'certificados')} a CSV.`,

  // Desktop notices
  expiringOne: '1 certificado caduca pronto',
  expiringMany: (n) => `${n} certificados caducan pronto o han caducado`,
  namesMore: (n) => ` y ${n} más`,
  namesSeparator: ', ',
  docsTitle: 'Documentos de DEHú',
  docsBody: (n) => (n === 1 ? '1 documento nuevo descargado' : `${n} documentos nuevos descargados`),
  newsOne: 'Nueva notificación en DEHú',
  newsMany: (n) => `${n} certificados con novedades en DEHú`,
};

export const statusLabelTexts = {
  activo: 'Activo',
  inactivo: 'Inactivo',
  'no-instalado': 'No instalado aquí',
  proximo: 'Próximo a caducar',
  caducado: 'Caducado',
  varios: 'Varios vigentes del mismo titular',
  dehu: 'Con notificaciones DEHú pendientes',
};

export const bulkTexts = {
  upload: { button: 'Guardar en la bóveda', label: 'Guardados en la bóveda' },
  install: { button: 'Instalar en este equipo', label: 'Instalados en este equipo' },
  watch: { button: 'Vigilar en DEHú', label: 'Vigilados en DEHú' },
  unwatch: { button: 'Dejar de vigilar', label: 'Sin vigilar en DEHú' },
  check: { button: 'Comprobar DEHú', label: 'DEHú comprobado' },
  activate: { button: 'Activar', label: 'Activados' },
  deactivate: { button: 'Desactivar', label: 'Desactivados' },
};

export const panelTexts = {
  close: '✕',
  closeLabel: 'Cerrar',
  kindProvider: (kind, provider) => `${kind} · ${provider}`,
  flashMs: 5000,

  // Metadata form
  metaForm: 'Datos de gestión del certificado',
  client: 'Cliente',
  clientPlaceholder: 'Agrupa las sociedades de un mismo cliente',
  alias: 'Alias',
  issuedBy: 'Expedido por',
  issuedByPlaceholder: 'Quién lo tramitó',
  owner: 'Responsable',
  ownerPlaceholder: 'Persona a cargo',
  tags: 'Etiquetas',
  tagsPlaceholder: 'fiscal, laboral…',
  notes: 'Notas',
  save: 'Guardar',
  saving: 'Guardando…',
  saved: 'Guardado.',
  lastChange: (when, who) => `Último cambio: ${when} por ${who}`,

  // Certificate data
  dataHeading: 'Datos del certificado',
  holder: 'Titular',
  nif: 'NIF',
  organization: 'Empresa',
  organizationId: 'CIF',
  issuer: 'Emisor',
  validFrom: 'Válido desde',
  expires: 'Caduca',
  daysLeft: (n) => ` (${count(n, 'día', 'días')})`,
  daysAgo: (n) => ` (hace ${count(n, 'día', 'días')})`,
  serial: 'Nº de serie',
  fingerprint: 'Huella SHA-256',
  source: 'Origen',
  signature: 'Firma',
  canSign: 'Permite firmar',
  cannotSign: 'No permite firmar',

  // Vault
  vaultHeading: 'Bóveda de la organización',
  inVault: 'Guardado en la bóveda: los demás equipos de la organización pueden instalarlo.',
  notInVault: 'Guárdalo en la bóveda para que los demás equipos puedan instalarlo con un clic.',
  vaultUnknown:
    'No se puede comprobar ahora si está guardado en la bóveda: no se puede acceder a la bóveda de la oficina.',
  history: (n, when) =>
    n === 1
      ? `La bóveda conserva 1 versión anterior (última: ${when}).`
      : `La bóveda conserva ${n} versiones anteriores (última: ${when}).`,
  updateInVault: 'Actualizar en la bóveda',
  saveInVault: 'Guardar en la bóveda',
  savedInVault: 'Guardado en la bóveda de la organización.',
  vaultWord: 'bóveda',
  macosExport: 'macOS pedirá permiso para exportar la clave privada.',
  onlyInVault: 'Este certificado está en la bóveda pero no en este equipo.',
  installHere: 'Instalar en este equipo',
  installing: 'Instalando…',
  installed: 'Instalado en este equipo.',

  // DEHú
  dehuHeading: 'DEHú · notificaciones pendientes',
  notWatched:
    'Este certificado no se vigila en DEHú. Actívalo solo si el cliente tiene contratado el servicio de notificaciones: se consultará en cada comprobación y contará en Notificaciones.',
  watch: 'Vigilar notificaciones de este titular',
  nothingPending: (when) => `Sin notificaciones ni comunicaciones pendientes. Comprobado el ${when}.`,
  notificaciones: (n) => (n === 1 ? 'notificación' : 'notificaciones'),
  comunicaciones: (n) => (n === 1 ? 'comunicación' : 'comunicaciones'),
  and: ' y ',
  pendingEnd: ' pendientes de comparecer',
  oldest: (date) => ` · la más antigua del ${date}`,
  checkedAt: (when) => `Comprobado el ${when}.`,
  archived: (n) =>
    n === 1
      ? '1 archivada en Velmoranquist (se ven en Notificaciones → Archivadas).'
      : `${n} archivadas en Velmoranquist (se ven en Notificaciones → Archivadas).`,
  overdue: 'plazo vencido',
  daysRemaining: (n) => `${plural(n, 'queda', 'quedan')} ${count(n, 'día', 'días')}`,
  communication: 'comunicación',
  itemLine: (concepto, date) => `${concepto} · puesta a disposición ${date}`,
  notRegistered: 'Este titular no está dado de alta en DEHú como Gran Destinatario.',
  notAuthorised: 'Este certificado no está entre los autorizados de este titular en DEHú.',
  guideHint: ' Pulsa «Guía de alta en DEHú»: son cuatro pasos y el certificado se copia con un botón.',
  errorLabelEnd: '.',
  neverChecked: 'Todavía no se ha consultado DEHú para este certificado.',
  check: 'Comprobar DEHú',
  checking: 'Consultando…',
  guide: 'Guía de alta en DEHú',
  readOnly:
    'Solo consulta la lista de pendientes; nunca abre una notificación (eso equivaldría a comparecer). En Mac, la primera vez pedirá permiso para usar la clave.',
  unwatch: 'Dejar de vigilar este titular',

  // Visibility
  visibilityHeading: 'Visibilidad al firmar',
  visible: 'Este certificado aparece en la lista de AutoFirma, el navegador y Adobe.',
  hidden: 'Este certificado está oculto: no aparece al firmar hasta que lo actives.',
  deactivate: 'Desactivar',
  activate: 'Activar',
  moment: 'Un momento…',
  nowVisible: 'Vuelve a estar visible al firmar.',
  nowHidden: 'Ahora está oculto para AutoFirma, el navegador y Adobe.',
  macosKey: 'macOS puede pedir permiso para usar la clave privada la primera vez; elige «Permitir siempre».',
  notWritable: 'No se puede cambiar desde aquí (almacén del equipo, requiere administrador).',

  // Removal
  removeLink: 'Quitar este certificado…',
  removeBoth: 'De este equipo, de la bóveda o de ambos.',
  removeHere: 'De este equipo.',
  removeVault: 'De la bóveda.',
};

export const dialogTexts = {
  close: '✕',
  closeLabel: 'Cerrar',
  cancel: 'Cancelar',

  // Welcome card, first face
  orgRegion: 'Tu gestoría',
  welcome: 'Bienvenido a Velmoranquist',
  orgIntro: 'Antes de nada, ',
  orgQuestion: '¿cómo se llama tu gestoría o despacho?',
  orgWhy: ' Lo usamos para saber quién usa la app y poder ayudarte si algo falla.',
  orgForm: 'Nombre y contacto de la gestoría',
  orgName: 'Gestoría o despacho',
  orgNamePlaceholder: 'Asesoría Ejemplo SL',
  contactName: 'Persona de contacto',
  contactPhone: 'Teléfono',
  contactEmail: 'Correo',
  consent: 'Podéis llamarme o escribirme para contarme ofertas y novedades de Velmoranquist.',
  privacyNote:
    'Los datos de contacto son opcionales. La app envía cada día un resumen de uso anónimo (versión, número de certificados), nunca los certificados, sus titulares ni sus NIF. Se puede desactivar en Ajustes.',
  continue: 'Continuar',
  saving: 'Guardando…',
  orgBlank: 'Escribe el nombre de la gestoría o despacho.',

  // Welcome card, second face
  onboardingRegion: 'Bienvenida',
  onboardingIntro:
    'Ya estás viendo los certificados digitales instalados en este equipo, con su caducidad y quién los tiene. Para sacarle partido en la gestoría faltan dos cosas:',
  sharedFolder: 'Una carpeta compartida',
  sharedFolderEnd: ' (OneDrive, Google Drive, Dropbox o unidad de red) que vean todos los equipos.',
  orgPassword: 'La contraseña de la organización',
  orgPasswordEnd: ', que cifra todo lo que se guarde en esa carpeta. Elígela una vez y guárdala a buen recaudo.',
  onboardingSync:
    'Con eso, los alias, responsables y notas se sincronizan entre equipos, y cualquier certificado se puede instalar en otro ordenador con un clic.',
  configureFolder: 'Configurar la carpeta compartida',
  syncPath: '/sincronizacion',
  workAlone: 'Trabajar solo en este equipo, ahora no',
  later: 'Puedes hacerlo más tarde desde Sincronización.',

  // Add dialog
  addTitle: 'Añadir un certificado a este equipo',
  addForm: 'Contraseña e instalación del certificado',
  addIntroStart: 'Instala un certificado que tengas en un fichero ',
  addIntroP12: '.p12',
  addIntroOr: ' o ',
  addIntroPfx: '.pfx',
  addIntroEnd: ', el formato con el que se descargan o se entregan. Necesitas la contraseña con la que se protegió.',
  chooseFile: 'Elegir fichero…',
  chooserTitle: 'Elige el certificado',
  chooserFilter: 'Certificado',
  noFile: 'Ningún fichero elegido',
  filePassword: 'Contraseña del fichero',
  alsoVault: 'Guardarlo también en la bóveda de la organización',
  vaultClosedNote: 'La bóveda no está abierta: el certificado quedará solo en este equipo.',
  install: 'Instalar',
  installing: 'Instalando…',

  // Remove dialog
  removeOne: 'Quitar este certificado',
  removeMany: (n) => `Quitar ${n} certificados`,
  listSeparator: ' · ',
  expiredPill: 'caducado',
  more: (n) => `y ${n} más`,
  fromHere: 'Quitar de este equipo',
  fromVault: 'Quitar de la bóveda de la organización',
  countOf: (k, n) => ` (${k} de ${n})`,
  attention: 'Atención:',
  atRiskOne:
    ' este certificado no está en la bóveda. Si lo quitas del equipo y no tienes otra copia del fichero, no se podrá recuperar.',
  atRiskMany: (k) =>
    ` ${k} de estos certificados no están en la bóveda. Si los quitas del equipo y no tienes otra copia del fichero, no se podrán recuperar.`,
  backupFirst: (k) =>
    plural(k, 'Guardar una copia en la bóveda antes de quitarlo', 'Guardar una copia en la bóveda antes de quitarlos'),
  vaultHistoryNote: 'Lo que se quita de la bóveda queda en su historial, así que se puede recuperar.',
  removeButton: 'Quitar',
  removing: 'Quitando…',
  removingOf: (i, n) => `Quitando ${i} de ${n}…`,

  // Registration guide
  altaTitle: 'Dar de alta en DEHú (Gran Destinatario)',
  altaIntro:
    'Para que Velmoranquist pueda consultar las notificaciones pendientes de un titular, ese titular tiene que autorizar en DEHú el certificado con el que se consulta. Se hace una sola vez y el alta es inmediata. No cambia cómo recibe sus notificaciones ni sus plazos: solo permite ver la lista de pendientes; comparecer sigue siendo cosa vuestra.',
  altaChoice: 'Certificado a dar de alta',
  choiceSeparator: ' · ',
  alreadyRegisteredEnd:
    ' ya está dado de alta en DEHú, pero este certificado no está entre los autorizados: añádelo en su ficha (mismos pasos).',
  theCompany: 'la sociedad',
  theHolder: 'el titular',
  step1Open: 'Abre DEHú',
  step1Rest: (how) => ` y entra con ${how}; el navegador te lo ofrecerá.`,
  howClient: 'el certificado del cliente o el de su representante legal (no hace falta que esté en Velmoranquist)',
  howCompany: 'el certificado de representante de la sociedad',
  howThis: 'este certificado',
  openDehu: 'Abrir DEHú',
  step2Start: 'Se abre la ',
  step2Setting: 'Configuración Gran Destinatario',
  step2End:
    ' (si no, arriba a la derecha, en tu nombre). Los datos de la entidad salen del certificado; rellena nombre, teléfono y correo del responsable.',
  step3AgencyStart: 'En el apartado «Certificado» pon un alias, por ejemplo ',
  product: 'Velmoranquist',
  step3AgencyMiddle: ', y pega el ',
  agencyCert: 'certificado de la gestoría',
  step3AgencyEnd:
    '. Así se consulta con él y no hace falta el certificado del cliente. Si ya hay uno, añádelo como 2º certificado.',
  copyAgency: 'Copiar certificado de la gestoría',
  copyOwn: 'o copiar el certificado del propio titular',
  theAgency: 'la gestoría',
  step3OwnStart: 'En el apartado «Certificado» pon un alias, por ejemplo ',
  step3OwnEnd: ', y pega en el campo del certificado lo que copia este botón:',
  copyForDehu: 'Copiar certificado para DEHú',
  tipStart: 'Consejo: marca en Ajustes el ',
  tipCert: 'certificado de la gestoría',
  tipEnd: '. Cada cliente lo autoriza una vez y ya no necesitas tener instalado su certificado.',
  step4Start: 'Marca que has leído la ',
  step4Declaration: 'declaración responsable',
  step4Middle:
    ' y firma con AutoFirma con el certificado con el que has entrado. DEHú confirma el alta al momento. Vuelve a Velmoranquist y pulsa ',
  step4Check: 'Comprobar DEHú',
  step4End: '.',
  altaFooter:
    'El certificado autorizado vale para cualquier programa que lo tenga; se puede dar de baja desde la misma ficha en DEHú.',
  copied: (name) =>
    `Certificado de ${name} copiado. Pégalo en «Parte pública del certificado» del formulario de DEHú y pulsa «Analizar certificado».`,

  // Client filter
  clientAll: 'Cliente: todos',
  clientNone: 'Sin cliente',
  clientArrow: '⌄',
  clientLabel: 'Cliente',
  clientSearch: 'Buscar cliente…',
  clientSearchLabel: 'Buscar cliente',
  allClients: 'Todos los clientes',
  noClientMatch: (search) => `Ningún cliente coincide con «${search}»`,
};
