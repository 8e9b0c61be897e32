// The delivered-items reply of the DEHú commands: the stored records of each
// certificate as the pages read them.
#pragma once

#include <string>
#include <vector>

#include "db/dehu_realizadas.hpp"
#include "util/json.hpp"

namespace vq::commands {

json::Json realizada_row_to_json(const db::RealizadaRow& row);
json::Json dehu_download_reply_to_json(const db::DehuDownloadReply& reply);
// The compact JSON array of the replies ("[]" when empty).
std::string dehu_download_reply_json(const std::vector<db::DehuDownloadReply>& replies);

}  // namespace vq::commands
