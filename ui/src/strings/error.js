// Texts of the error page and of the built-in page shown when not even the
// root layout can be drawn.
export const errorTexts = {
  notFound: (path) => `No hay ninguna página en la dirección ${path}.`,
};
