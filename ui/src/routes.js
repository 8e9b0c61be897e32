// The route table: URL path → page. Every page is drawn inside the root
// layout (pages/RootLayout.svelte) and loaded on its first visit (or when the
// pointer rests on a link to it). A path that is not here shows the error page.

export const routes = [
  { path: '/', load: () => import('./pages/CertificadosPage.svelte') },
  { path: '/notificaciones', load: () => import('./pages/NotificacionesPage.svelte') },
  { path: '/notificaciones/abiertas', load: () => import('./pages/AbiertasPage.svelte') }, // no link leads here
  { path: '/documentos', load: () => import('./pages/DocumentosPage.svelte') },
  { path: '/sincronizacion', load: () => import('./pages/SincronizacionPage.svelte') },
  { path: '/ajustes', load: () => import('./pages/AjustesPage.svelte') },
  { path: '/acerca', load: () => import('./pages/AcercaPage.svelte') },
  { path: '/novedades', load: () => import('./pages/NovedadesPage.svelte') },
];
