// The scan of a JSON text of the plain kind that the writers of this program
// leave, without the general parser, into the events of that parser's
// readers (the fast readers of the entry files).
#pragma once

#include <string_view>

#include "util/json.hpp"

namespace vq::vault::detail {

// The events of the general parser for the text, handed to `sax`, when the
// text is of the plain kind: strings without control characters, in valid
// UTF-8, their escapes decoded as that parser decodes them; integers without
// fraction or exponent that fit their 64 bits; JSON white space. false when
// the text is not of that kind (or not JSON at all) or the reader refuses an
// event: the general parser then reads it, by its own rules.
bool plain_json_events_run(std::string_view text, nlohmann::json_sax<json::Json>& sax);

}  // namespace vq::vault::detail
