// Multipart (MTOM/XOP) replies and the documents that replies carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dehu/error.hpp"
#include "util/bytes.hpp"

namespace vq::dehu {

struct MimePart {
  std::optional<std::string> content_id;  // without the angle brackets
  util::Bytes body;                       // decoded when the part declared base64
};

struct SoapMessage {
  std::string xml;              // the SOAP XML text
  std::vector<MimePart> parts;  // every part, the XML's included; empty when not multipart
};

struct DehuAttachment {
  std::string name;
  std::string mime;
  util::Bytes content;
};

// Splits a reply by its content type: a multipart reply gives its parts and the
// first part's text; any other reply its body as text. Runs in time linear in
// the body.
std::expected<SoapMessage, DehuError> mime_multipart_parse(std::string_view content_type, std::string body);
// The same over a body received as bytes: the largest part is decoded within
// the body's own memory and keeps it, so that a document the size of the
// reply is held once, not twice.
std::expected<SoapMessage, DehuError> mime_multipart_parse(std::string_view content_type, util::Bytes body);

// True when mime_multipart_parse splits a body of this content type into parts.
bool mime_is_multipart(std::string_view content_type);

// The value of the first header line of this name (ASCII case ignored),
// trimmed; folded lines are not joined.
std::optional<std::string> mime_header_find(std::string_view headers, std::string_view name);

// The document that a reply element describes: its `contenido` either refers
// to a part (an href, typically of an XOP Include) or holds Base64 text.
// nullopt when the element holds no content.
std::expected<std::optional<DehuAttachment>, DehuError> attachment_read(pugi::xml_node element,
                                                                        std::span<const MimePart> parts,
                                                                        std::string_view default_name);
// The same, moving the bytes of the part it refers to out of `parts` in place
// of copying them (that part is left empty): for parts read once.
std::expected<std::optional<DehuAttachment>, DehuError> attachment_take(pugi::xml_node element,
                                                                        std::span<MimePart> parts,
                                                                        std::string_view default_name);

}  // namespace vq::dehu
