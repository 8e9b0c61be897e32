// The Spanish tax numbers as certificates carry them: the holder's NIF (or
// NIE) and the organisation's number (CIF), each with its semantics prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::x509 {

// The holder's tax number (NIF) from a text: optional "IDCES-"/"IDCES:" prefix,
// then a digit or X/Y/Z, seven digits and a letter. Case and surrounding white
// space are ignored; the result is upper-case.
std::optional<std::string> nif_from_text(std::string_view text);
// The organisation's tax number: optional "VATES-"/"VATES:" prefix, then a
// letter A-W, seven digits and a letter or digit.
std::optional<std::string> org_id_from_text(std::string_view text);

}  // namespace vq::x509
