// Texts of the root layout: side bar, pending badge, footer, update banner and
// the notice of this PC's data made anew.
import { count } from '../lib/plural.js';

export const layoutTexts = {
  brand: 'Velmoranquist',
  navLabel: 'Secciones',
  nav: [
    { label: 'Certificados', path: '/' },
    { label: 'Notificaciones', path: '/notificaciones' },
    { label: 'Documentos', path: '/documentos' },
    { label: 'Sincronización', path: '/sincronizacion' },
    { label: 'Ajustes', path: '/ajustes' },
    { label: 'Acerca de', path: '/acerca' },
  ],
  badgeEntry: '/notificaciones',
  badgeLabel: (pending) => count(pending, 'pendiente', 'pendientes'),
  versionPlaceholder: '…',
  versionUnknown: 'dev',
  footer: (version) => `Versión ${version} · novedades`,
  footerPath: '/novedades',
  bannerAvailable: 'Hay una versión nueva de Velmoranquist: ',
  bannerAvailableEnd: '.',
  bannerInstall: 'Actualizar ahora',
  bannerDownloading: (version, percent) =>
    percent === null || percent === undefined
      ? `Descargando la versión ${version}…`
      : `Descargando la versión ${version} · ${percent}%`,
  bannerReady: 'Actualización instalada. Reiniciando…',
  storeNoticeTitle: 'Los datos de este equipo se han rehecho',
  storeNoticeDismiss: 'Entendido',
};
