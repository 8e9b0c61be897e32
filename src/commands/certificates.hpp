// The certificate commands' replies.
#pragma once

#include "inventory/inventory_vault.hpp"
#include "util/json.hpp"

namespace vq::commands {

// The reply of the certificate list: {"certificates":[rows],"sync":report or null}.
json::Json certificates_list_json(const inventory::CertificateList& list);

}  // namespace vq::commands
