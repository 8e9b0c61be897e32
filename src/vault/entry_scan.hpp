// The fast readers of the entry files: a metadata entry or a key bundle as
// the writers of this program leave it, read straight into the record
// without building a JSON tree (a list reads one entry per certificate).
// Each gives up (false) on anything else, and the tree reader then reads the
// text by its own rules and with its own error texts.
#pragma once

#include <string_view>

#include "vault/entries.hpp"

namespace vq::vault::detail {

// The text of the writers, scanned without the general parser: the keys of
// the entry's objects, each once, and of the value kinds the tree reader takes
// for them; texts without control characters, in valid UTF-8, with any
// escape; integers that fit their 64 bits; JSON white space. Every text that
// vault_entry_json writes is taken, to the same entry the tree reader reads.
bool entry_scan(std::string_view text, VaultEntry& out);
// A key bundle of the plain kind: the two texts, each once, and nothing else.
bool bundle_scan_plain(std::string_view text, Pkcs12Bundle& out);

}  // namespace vq::vault::detail
