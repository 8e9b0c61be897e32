// Texts of the About page.
export const acercaTexts = {
  heading: 'Acerca de Velmoranquist',
  versionCard: 'Versión',
  loading: 'Cargando…',
  product: 'Velmoranquist ',
  separator: ' · ',
  available: 'Hay una versión nueva: ',
  availableEnd: '.',
  install: 'Actualizar ahora',
  downloading: 'Descargando',
  downloadingUnknown: '…',
  downloadingPercent: (percent) => ` · ${percent}%`,
  ready: 'Actualización instalada. Reiniciando…',
  checking: 'Comprobando…',
  check: 'Buscar actualizaciones',
  upToDate: (time) => `Estás en la última versión (comprobado a las ${time}).`,
  checkFailed: (message) => `No se ha podido comprobar: ${message}`,
  notesLink: 'Ver novedades de cada versión',
  notesPath: '/novedades',
  schedule:
    'La app comprueba si hay novedades al abrirse y cada seis horas, y avisa con un aviso azul en la parte superior.',
  maker: {
    name: 'Marlowquendis Var',
    lineStart: 'Velmoranquist es un programa de Marlowquendis Var. Para cualquier duda o problema, escríbenos a ',
    lineEnd: '.',
    supportAddress: 'soporte@marlowquendisvar.es',
    links: [
      { label: 'Web de Velmoranquist', url: 'https://marlowquendisvar.es/velmoranquist' },
      { label: 'Privacidad', url: 'https://marlowquendisvar.es/velmoranquist/privacidad' },
      { label: 'Marlowquendis Var', url: 'https://marlowquendisvar.es' },
    ],
  },
};
