// The certificate list's reply text, written straight into one string: the
// same bytes as the compact writing of its tree ({"certificates": [rows],
// "sync": report or null}, each row with its fourteen keys in order), without
// building it.
#pragma once

#include <string>

#include "inventory/inventory_vault.hpp"

namespace vq::commands {

std::string certificate_list_json_text(const inventory::CertificateList& list);

}  // namespace vq::commands
