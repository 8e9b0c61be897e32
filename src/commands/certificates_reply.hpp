// The certificate list's reply text, written straight into one string: the
// same bytes as the compact writing of the tree of cert_row_json rows
// ({"certificates": [...], "sync": report or null}), without building it.
#pragma once

#include <string>

#include "inventory/inventory_vault.hpp"

namespace vq::commands {

std::string certificate_list_json_text(const inventory::CertificateList& list);

}  // namespace vq::commands
