// Titles of the pages whose routes stand in the route table before the pages
// themselves: each moves to its page's own text module when the page arrives.
export const pendingPageTitles = {
  abiertas: 'Ya abiertas en DEHú',
  documentos: 'Documentos de DEHú',
};
