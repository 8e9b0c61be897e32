// Before the delivered-items reply: documents that another PC of the office
// saved into a shared documents folder are adopted as this PC's own before
// the stored records are read back (the reply's text: commands/realizadas_reply.hpp).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/dehu_realizadas.hpp"
#include "util/json.hpp"

namespace vq::dehu {

// For every stored item without a saved file whose identificador has a
// download mark: when the mark's path, resolved in the documents folder of the
// settings, names a regular file reached without links (and never leaves the
// folder), that file is recorded as the item's, at the mark's time. Nothing
// happens without a documents folder. The error is a database error's text.
std::expected<void, std::string> realizadas_reply_build(db::Db& db);

}  // namespace vq::dehu
