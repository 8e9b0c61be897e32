// The JSON trees of the replies that the command layer writes directly as
// text (the certificate list, the delivered items): built key by key with the
// JSON library, the independent writing that the direct texts are compared
// with, byte for byte.
#pragma once

#include <vector>

#include "db/dehu_realizadas.hpp"
#include "inventory/inventory.hpp"
#include "inventory/inventory_vault.hpp"
#include "util/json.hpp"

namespace vq::test {

// One certificate row: its fourteen keys in order, null for absent values.
json::Json cert_row_json(const inventory::CertRow& row);
// The certificate list: {"certificates": [rows], "sync": report or null}.
json::Json certificates_list_json(const inventory::CertificateList& list);

// One delivered item with its download state, and the stored records of one
// certificate ({"fingerprint", "checked_at", "error", "items"}).
json::Json realizada_row_json(const db::RealizadaRow& row);
json::Json dehu_download_reply_json(const db::DehuDownloadReply& reply);
// The array of the replies, as the DEHú commands answer it.
json::Json dehu_download_replies_json(const std::vector<db::DehuDownloadReply>& replies);

}  // namespace vq::test
