// The delivered-items reply of the DEHú commands: the stored records of each
// certificate as the pages read them ({"fingerprint", "checked_at", "error",
// "items": [{"item", "file_path", "downloaded_at", "download_error",
// "shared_by", "shared_at"}]}).
#pragma once

#include <string>
#include <vector>

#include "db/dehu_realizadas.hpp"
#include "util/json.hpp"

namespace vq::commands {

// The compact JSON array of the replies ("[]" when empty).
std::string dehu_download_reply_json(const std::vector<db::DehuDownloadReply>& replies);

}  // namespace vq::commands
