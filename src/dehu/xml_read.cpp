/*
 * Parses a reply in place and looks elements up regardless of namespace prefix. The lookups and
 * the DOCTYPE check share one walk, xml_next_below with xml_after_subtree, which follows parent
 * and sibling links, so deep nesting costs these walks no call stack. The nodes belong to the
 * XmlDocument, which must outlive them; the text functions return copies.
 */
#include "dehu/xml_read.hpp"

#include <cstring>

#include "util/text.hpp"

namespace vq::dehu {

namespace {

bool is_text(pugi::xml_node n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

std::string parse_status_text(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_ok:
      return "correcto";
    case pugi::status_file_not_found:
    case pugi::status_io_error:
      return "no se ha podido leer";
    case pugi::status_out_of_memory:
      return "sin memoria";
    case pugi::status_internal_error:
      return "error interno del lector XML";
    case pugi::status_unrecognized_tag:
      return "etiqueta no reconocida";
    case pugi::status_bad_pi:
      return "instrucción de proceso mal formada";
    case pugi::status_bad_comment:
      return "comentario mal formado";
    case pugi::status_bad_cdata:
      return "sección CDATA mal formada";
    case pugi::status_bad_doctype:
      return "declaración de tipo de documento mal formada";
    case pugi::status_bad_pcdata:
      return "texto mal formado";
    case pugi::status_bad_start_element:
      return "etiqueta de apertura mal formada";
    case pugi::status_bad_attribute:
      return "atributo mal formado";
    case pugi::status_bad_end_element:
      return "etiqueta de cierre mal formada";
    case pugi::status_end_element_mismatch:
      return "la etiqueta de cierre no corresponde a la de apertura";
    case pugi::status_append_invalid_root:
      return "raíz no válida";
    case pugi::status_no_document_element:
      return "el documento no tiene ningún elemento";
  }
  // Reached by a status value that the switch does not list.
  return "XML no válido";
}

bool has_doctype(const pugi::xml_document& doc) {
  // Walks the whole tree without recursion.
  for (pugi::xml_node n = doc.first_child(); n; n = xml_next_below(n, doc)) {
    if (n.type() == pugi::node_doctype) return true;
  }
  return false;
}

}  // namespace

std::string_view xml_local_name(const char* qualified) {
  std::string_view q(qualified);
  // "ns0:Body" gives "Body"; a name without a colon is returned whole.
  const auto colon = q.rfind(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// Climbs until a node has a next sibling, and stops at `root` before looking at its siblings, so
// the walk cannot leave the subtree. With root a holding b and d, and c inside b: from c it climbs
// to b and returns d; from d it reaches a and ends.
pugi::xml_node xml_after_subtree(pugi::xml_node n, pugi::xml_node root) {
  while (n && n != root && !n.next_sibling()) n = n.parent();
  if (!n || n == root) return {};
  return n.next_sibling();
}

pugi::xml_node xml_next_below(pugi::xml_node n, pugi::xml_node root) {
  if (n.first_child()) return n.first_child();
  return xml_after_subtree(n, root);
}

pugi::xml_node xml_find_descendant(pugi::xml_node from, std::string_view name) {
  for (pugi::xml_node n = from; n; n = xml_next_below(n, from)) {
    if (n.type() == pugi::node_element && xml_local_name(n.name()) == name) return n;
  }
  return {};
}

std::optional<std::string> xml_first_text(pugi::xml_node element) {
  // Only the first child counts: an element that starts with a child element gives nullopt even if
  // text follows.
  const pugi::xml_node first = element.first_child();
  if (!first || !is_text(first)) return std::nullopt;
  return std::string(util::trim_white_space(first.value()));
}

std::optional<std::string> xml_descendant_text(pugi::xml_node from, std::string_view name) {
  // Only the first match is examined. If it is empty, the result is nullopt even when a later
  // element of the same name has text.
  const pugi::xml_node e = xml_find_descendant(from, name);
  if (!e) return std::nullopt;
  auto text = xml_first_text(e);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::expected<XmlDocument, DehuError> xml_parse_reply(std::string text) {
  XmlDocument d;
  // Parsing in place leaves the nodes pointing into this buffer. On the heap it keeps its address
  // when the XmlDocument is moved, whereas a short string held directly would take its characters
  // along and leave the nodes dangling.
  d.text_ = std::make_unique<std::string>(std::move(text));
  d.doc_ = std::make_unique<pugi::xml_document>();
  // parse_doctype keeps the declaration as a node; without it pugixml skips it and has_doctype
  // would find nothing. parse_ws_pcdata keeps white-space-only text, so in "<a> <b/></a>" the
  // first child of a is text and xml_first_text gives an empty string, not nullopt.
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
  const pugi::xml_parse_result r =
      d.doc_->load_buffer_inplace(d.text_->data(), d.text_->size(), kOptions, pugi::encoding_utf8);
  if (!r) {
    return std::unexpected(DehuError::unrecognised("XML no válido: " + parse_status_text(r.status) + " (posición " +
                                                   std::to_string(r.offset) + ")"));
  }
  if (has_doctype(*d.doc_)) {
    return std::unexpected(DehuError::unrecognised("XML no válido: declaración de tipo de documento no admitida"));
  }
  if (!d.doc_->document_element()) {
    return std::unexpected(
        DehuError::unrecognised("XML no válido: " + parse_status_text(pugi::status_no_document_element)));
  }
  return d;
}

}  // namespace vq::dehu
