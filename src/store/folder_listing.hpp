// The listing of one folder store, which reads a certificate file again only
// when it changed since the folder's last listing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace vq::store::folder {

// What a listing takes from one certificate file.
struct ListedCertificate {
  std::string fingerprint;
  std::string display_name;
  std::string der_base64;
};

// Every certificate file of the folder in name order, as walk() finds them,
// with their display names and Base64 text; files unchanged since the last
// listing of the same folder are taken from it.
StoreResult<std::vector<ListedCertificate>> read_certificates(const std::filesystem::path& root);

}  // namespace vq::store::folder
