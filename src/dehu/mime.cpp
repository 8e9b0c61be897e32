#include "dehu/mime.hpp"

#include <cstring>
#include <type_traits>

#include "dehu/xml_read.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

bool ascii_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first occurrence of the needle at or after `from`, in linear time
// (glibc's memmem is the two-way algorithm).
std::size_t find_linear(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (p == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
}

std::optional<std::string> boundary_of(std::string_view content_type) {
  std::size_t start = 0;
  bool first = true;
  while (start <= content_type.size()) {
    const auto semi = content_type.find(';', start);
    const std::string_view piece =
        content_type.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (!first) {
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos &&
          util::ascii_eq_ignore_case(util::trim_white_space(piece.substr(0, eq)), "boundary")) {
        std::string_view v = util::trim_white_space(piece.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return std::string(v);
      }
    }
    first = false;
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return std::nullopt;
}

// The first attribute with the local name "href" on `from` or any element
// below it, in document order.
pugi::xml_attribute find_href(pugi::xml_node from) {
  for (pugi::xml_node n = from; n; n = xml_next_below(n, from)) {
    if (n.type() == pugi::node_element) {
      for (pugi::xml_attribute a : n.attributes()) {
        if (xml_local_name(a.name()) == "href") return a;
      }
    }
  }
  return {};
}

// Every text node below the element, joined, without any white space. The
// text of a `tipoMIME` element names the type and is no part of the content.
util::Bytes joined_bytes_without_space(pugi::xml_node from) {
  util::Bytes out;
  pugi::xml_node n = from.first_child();
  while (n) {
    if (n.type() == pugi::node_element && xml_local_name(n.name()) == "tipoMIME") {
      n = xml_after_subtree(n, from);
      continue;
    }
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      const std::string_view t = n.value();
      std::size_t pos = 0;
      while (pos < t.size()) {
        const std::size_t begin = pos;
        const char32_t cp = util::utf8_next(t, pos);
        if (util::is_white_space(cp)) continue;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.data());
        out.insert(out.end(), bytes + begin, bytes + pos);
      }
    }
    n = xml_next_below(n, from);
  }
  return out;
}

}  // namespace

std::optional<std::string> mime_header_find(std::string_view headers, std::string_view name) {
  std::size_t start = 0;
  while (start <= headers.size()) {
    const auto nl = headers.find('\n', start);
    const std::string_view line =
        headers.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        util::ascii_eq_ignore_case(util::trim_white_space(line.substr(0, colon)), name)) {
      return std::string(util::trim_white_space(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

namespace {

// True when the content type names a multipart body: leading white space is
// skipped and the test ignores case.
bool is_multipart(std::string_view content_type) {
  std::string_view lead = content_type;
  std::size_t pos = 0;
  while (pos < lead.size()) {
    std::size_t next = pos;
    if (!util::is_white_space(util::utf8_next(lead, next))) break;
    pos = next;
  }
  lead.remove_prefix(pos);
  return util::ascii_starts_with_ignore_case(lead, "multipart/");
}

// Where one part lies in the body: its header text and its raw content.
struct PartSpan {
  std::size_t headers_from = 0, headers_to = 0;
  std::size_t from = 0, to = 0;
};

// The parts of a multipart body in order. A part without headers ends the
// list; its error is kept, to be reported when every part before it decoded.
struct Layout {
  std::vector<PartSpan> parts;
  std::optional<DehuError> error;
};

std::expected<Layout, DehuError> multipart_layout(std::string_view content_type, std::string_view b) {
  const auto boundary = boundary_of(content_type);
  if (!boundary) return std::unexpected(DehuError::unrecognised("respuesta multipart sin boundary"));
  const std::string delimiter = "--" + *boundary;
  const std::size_t first = b.size() < delimiter.size() ? std::string_view::npos : find_linear(b, delimiter, 0);
  if (first == std::string_view::npos)
    return std::unexpected(DehuError::unrecognised("respuesta multipart sin partes"));

  Layout layout;
  std::size_t pos = first + delimiter.size();
  while (true) {
    if (b.substr(pos).starts_with("--") || pos >= b.size() || b.size() - pos < delimiter.size()) break;
    const std::size_t next = find_linear(b, delimiter, pos);
    if (next == std::string_view::npos) break;
    std::size_t from = pos, to = next;
    if (b.substr(from, to - from).starts_with("\r\n"))
      from += 2;
    else if (b.substr(from, to - from).starts_with("\n"))
      from += 1;
    if (to - from >= 2 && b.substr(to - 2, 2) == "\r\n")
      to -= 2;
    else if (to - from >= 1 && b[to - 1] == '\n')
      to -= 1;
    // The headers end at the first blank line, whether written "\r\n\r\n" or "\n\n".
    std::size_t header_end = std::string_view::npos, body_start = 0;
    for (std::size_t i = from; i + 1 < to; ++i) {
      if (b[i] != '\n') continue;
      if (b[i + 1] == '\n') {
        header_end = i;
        body_start = i + 2;
        break;
      }
      if (i > from && b[i - 1] == '\r' && i + 2 < to && b[i + 1] == '\r' && b[i + 2] == '\n') {
        header_end = i - 1;
        body_start = i + 3;
        break;
      }
    }
    if (header_end == std::string_view::npos) {
      layout.error = DehuError::unrecognised("parte multipart sin cabeceras");
      break;
    }
    layout.parts.push_back({from, header_end, body_start, to});
    pos = next + delimiter.size();
  }
  return layout;
}

bool declares_base64(const std::string& headers) {
  const auto encoding = mime_header_find(headers, "Content-Transfer-Encoding");
  return encoding && util::ascii_eq_ignore_case(*encoding, "base64");
}

std::optional<std::string> content_id_of(const std::string& headers) {
  auto id = mime_header_find(headers, "Content-ID");
  if (!id) return std::nullopt;
  std::string_view v(*id);
  while (!v.empty() && v.front() == '<') v.remove_prefix(1);
  while (!v.empty() && v.back() == '>') v.remove_suffix(1);
  return std::string(v);
}

// Copies the raw content to `out` (which may be the same memory at or before
// it), leaving out ASCII white space when it is Base64 text; the count kept.
std::size_t compact_to(std::uint8_t* out, const std::uint8_t* raw, std::size_t size, bool base64) {
  if (!base64) {
    if (size != 0) std::memmove(out, raw, size);
    return size;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = raw[i];
    out[kept] = c;
    kept += ascii_space(c) ? 0 : 1;
  }
  return kept;
}

// The content kept at the start of `bytes`, decoded in place when it is Base64.
std::expected<void, DehuError> part_finish(util::Bytes& bytes, std::size_t kept, bool base64) {
  bytes.resize(kept);
  if (!base64) return {};
  const auto decoded = util::base64_decode_in_place(bytes);
  if (!decoded) return std::unexpected(DehuError::unrecognised(decoded.error()));
  bytes.resize(*decoded);
  return {};
}

// The parts decoded from `b`, each into bytes of its own except the part at
// `in_place` (when given), which is decoded within `buffer` (the memory `b`
// views) and takes that buffer. The first failure in part order is returned.
std::expected<SoapMessage, DehuError> multipart_decode(std::string_view b, Layout layout, util::Bytes* buffer,
                                                       std::optional<std::size_t> in_place) {
  SoapMessage m;
  m.parts.resize(layout.parts.size());
  std::optional<std::size_t> failed_at;
  std::optional<DehuError> failure;
  for (std::size_t k = 0; k < layout.parts.size(); ++k) {
    if (in_place && k == *in_place) continue;
    const PartSpan& span = layout.parts[k];
    const std::string headers = util::utf8_lossy(b.substr(span.headers_from, span.headers_to - span.headers_from));
    const bool base64 = declares_base64(headers);
    MimePart& part = m.parts[k];
    part.body.resize(span.to - span.from);
    const std::size_t kept = compact_to(part.body.data(), reinterpret_cast<const std::uint8_t*>(b.data()) + span.from,
                                        span.to - span.from, base64);
    if (auto done = part_finish(part.body, kept, base64); !done) {
      failed_at = k;
      failure = std::move(done.error());
      break;
    }
    part.content_id = content_id_of(headers);
  }
  if (in_place && (!failed_at || *in_place < *failed_at)) {
    // Last, since its content moves to the start of the buffer over the others.
    const PartSpan& span = layout.parts[*in_place];
    const std::string headers = util::utf8_lossy(b.substr(span.headers_from, span.headers_to - span.headers_from));
    const bool base64 = declares_base64(headers);
    MimePart& part = m.parts[*in_place];
    part.content_id = content_id_of(headers);
    const std::size_t kept = compact_to(buffer->data(), buffer->data() + span.from, span.to - span.from, base64);
    if (auto done = part_finish(*buffer, kept, base64); !done) return std::unexpected(std::move(done.error()));
    part.body = std::move(*buffer);
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (layout.error) return std::unexpected(std::move(*layout.error));
  if (m.parts.empty()) return std::unexpected(DehuError::unrecognised("respuesta multipart sin partes"));
  m.xml = util::utf8_lossy(util::as_text(m.parts.front().body));
  return m;
}

}  // namespace

std::expected<SoapMessage, DehuError> mime_multipart_parse(std::string_view content_type, std::string body) {
  if (!is_multipart(content_type)) {
    SoapMessage m;
    m.xml = util::utf8_valid(body) ? std::move(body) : util::utf8_lossy(body);
    return m;
  }
  auto layout = multipart_layout(content_type, body);
  if (!layout) return std::unexpected(std::move(layout.error()));
  return multipart_decode(body, std::move(*layout), nullptr, std::nullopt);
}

std::expected<SoapMessage, DehuError> mime_multipart_parse(std::string_view content_type, util::Bytes body) {
  const std::string_view b = util::as_text(body);
  if (!is_multipart(content_type)) {
    SoapMessage m;
    m.xml = util::utf8_lossy(b);
    return m;
  }
  auto layout = multipart_layout(content_type, b);
  if (!layout) return std::unexpected(std::move(layout.error()));
  // The largest part (the first of equal ones) keeps the body's memory.
  std::optional<std::size_t> largest;
  for (std::size_t k = 0; k < layout->parts.size(); ++k) {
    const PartSpan& p = layout->parts[k];
    if (!largest || p.to - p.from > layout->parts[*largest].to - layout->parts[*largest].from) largest = k;
  }
  return multipart_decode(b, std::move(*layout), &body, largest);
}

bool mime_is_multipart(std::string_view content_type) { return is_multipart(content_type); }

namespace {

// attachment_read, and attachment_take when `Part` is not const.
template <class Part>
std::expected<std::optional<DehuAttachment>, DehuError> attachment_of(pugi::xml_node element, std::span<Part> parts,
                                                                      std::string_view default_name) {
  const pugi::xml_node contenido = xml_find_descendant(element, "contenido");
  if (!contenido) return std::optional<DehuAttachment>{};
  DehuAttachment a;
  if (const pugi::xml_attribute href = find_href(contenido)) {
    std::string_view ref = util::trim_white_space(href.value());
    if (ref.starts_with("cid:")) ref.remove_prefix(4);
    const std::string wanted = util::percent_decode(ref);
    Part* found = nullptr;
    for (auto& p : parts) {
      if (p.content_id && *p.content_id == wanted) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(
          DehuError::unrecognised("falta la parte " + std::string(href.value()) + " de la respuesta"));
    }
    if constexpr (std::is_const_v<Part>)
      a.content = found->body;
    else
      a.content = std::move(found->body);
  } else {
    a.content = joined_bytes_without_space(contenido);
    if (a.content.empty()) return std::optional<DehuAttachment>{};
    const auto decoded = util::base64_decode_in_place(a.content);
    if (!decoded) return std::unexpected(DehuError::unrecognised(decoded.error()));
    a.content.resize(*decoded);
  }
  if (auto mime = xml_descendant_text(element, "mimeType")) {
    a.mime = std::move(*mime);
  } else if (const pugi::xml_node tipo = xml_find_descendant(contenido, "tipoMIME"); tipo) {
    const auto t = xml_first_text(tipo);
    a.mime = t ? *t : std::string("application/pdf");
  } else {
    a.mime = "application/pdf";
  }
  auto name = xml_descendant_text(element, "nombre");
  a.name = name ? std::move(*name) : std::string(default_name);
  return std::optional<DehuAttachment>(std::move(a));
}

}  // namespace

std::expected<std::optional<DehuAttachment>, DehuError> attachment_read(pugi::xml_node element,
                                                                        std::span<const MimePart> parts,
                                                                        std::string_view default_name) {
  return attachment_of(element, parts, default_name);
}

std::expected<std::optional<DehuAttachment>, DehuError> attachment_take(pugi::xml_node element,
                                                                        std::span<MimePart> parts,
                                                                        std::string_view default_name) {
  return attachment_of(element, parts, default_name);
}

}  // namespace vq::dehu
