// Reading the service's XML replies by local element names only.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "dehu/error.hpp"

namespace vq::dehu {

// The name without its prefix.
std::string_view xml_local_name(const char* qualified);

// The node that follows `n` and all below it in document order, staying
// below `root`; an empty node past the end. With xml_next_below it walks a
// subtree without recursion.
pugi::xml_node xml_after_subtree(pugi::xml_node n, pugi::xml_node root);

// The node after `n` in document order (its first child when it has one),
// staying below `root`; an empty node past the end.
pugi::xml_node xml_next_below(pugi::xml_node n, pugi::xml_node root);

// The first element, in document order, among `from` and all its descendants
// whose local name is `name`; an empty node when there is none.
pugi::xml_node xml_find_descendant(pugi::xml_node from, std::string_view name);

// The text of the first child of the element `xml_find_descendant` finds, when
// that child is text, trimmed of white space; nullopt when the element is
// absent, its first child is not text or the trimmed text is empty.
std::optional<std::string> xml_descendant_text(pugi::xml_node from, std::string_view name);

// The trimmed text of the element's first child when that child is text
// (possibly empty); nullopt when it has no such child.
std::optional<std::string> xml_first_text(pugi::xml_node element);

// A parsed reply. The text is parsed in place and owned by the document.
class XmlDocument {
 public:
  pugi::xml_node root() const { return doc_->document_element(); }
  const pugi::xml_document& doc() const { return *doc_; }

 private:
  friend std::expected<XmlDocument, DehuError> xml_parse_reply(std::string text);
  std::unique_ptr<std::string> text_;
  std::unique_ptr<pugi::xml_document> doc_;
};

// Parses a reply; a document type declaration is refused. Failures are
// `UnrecognisedResponse` with the reader's description.
std::expected<XmlDocument, DehuError> xml_parse_reply(std::string text);

}  // namespace vq::dehu
