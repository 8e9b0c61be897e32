/*
 * Fills the two store folders either through FolderCertStore, which imports a PKCS#12 file, or by
 * writing files directly.
 */
#include "store_fixture.hpp"

#include "util/bytes.hpp"
#include "x509/certificate.hpp"

namespace vq::test {

namespace fs = std::filesystem;

store::StoreResult<std::string> TestStores::install_user(std::span<const std::uint8_t> p12,
                                                         std::string_view password) const {
  return store::FolderCertStore(user_root(), false).store_import_pfx(p12, password);
}

store::StoreResult<std::string> TestStores::install_machine(std::span<const std::uint8_t> p12,
                                                            std::string_view password) const {
  // The import runs in a scratch folder first, so a failed one returns before the machine store is
  // created or changed. The copy then replaces files of the same name.
  const TempDir scratch;
  auto installed = store::FolderCertStore(scratch.path(), false).store_import_pfx(p12, password);
  if (!installed) return installed;
  fs::create_directories(machine_root());
  fs::copy(scratch.path(), machine_root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return installed;
}

void TestStores::place(const fs::path& root, const std::string& file_name, std::string_view content,
                       std::optional<std::string_view> key) {
  fs::create_directories(root);
  write_file(root / file_name, std::string(content));
  // The key is named after the fingerprint of `content`, whatever `file_name` is, so `content`
  // must be the exact bytes the fingerprint is meant to cover.
  if (key) write_file(root / (x509::cert_fingerprint(util::as_bytes(content)) + ".key"), std::string(*key));
}

}  // namespace vq::test
