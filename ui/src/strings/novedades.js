// Texts of the release-notes page.
export const novedadesTexts = {
  heading: 'Novedades',
  installed: 'Tienes la versión ',
  badge: (version) => `v${version}`,
  empty: 'No hay notas de versión.',
};
