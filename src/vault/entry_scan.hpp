// The fast readers of the entry files: a metadata entry or a key bundle as
// the writers of this program leave it, read straight into the record
// without building a JSON tree (a list reads one entry per certificate).
// Each gives up (false) on anything else, and the tree reader then reads the
// text by its own rules and with its own error texts.
#pragma once

#include <string_view>

#include "vault/entries.hpp"

namespace vq::vault::detail {

// The plain text of the writers (strings without escapes or control
// characters, integers, JSON white space), scanned without the general parser.
bool entry_scan_plain(std::string_view text, VaultEntry& out);
// The same reader over the events of the general parser.
bool entry_read_events(std::string_view text, VaultEntry& out);
// A key bundle of the plain kind: the two texts, each once, and nothing else.
bool bundle_scan_plain(std::string_view text, Pkcs12Bundle& out);

}  // namespace vq::vault::detail
