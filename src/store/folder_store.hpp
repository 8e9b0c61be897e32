// The certificate stores of this system on Linux: one folder per store.
//
//   <FP>.der           the certificate (FP = its fingerprint)
//   <FP>.key           its private key, PKCS#8 DER, mode 0600
//   <FP>.archived      marker: the certificate is inactive
//   <FP>.nonexportable marker: the key may sign but not leave the store
//
// The fingerprint is always recomputed from the content of the .der file;
// the file name only speeds up the search. The user's folder is made with
// mode 0700 and every file is replaced through a temporary sibling and a
// rename. The local-machine folder is never changed by the program.
#pragma once

#include <filesystem>

#include "store/store.hpp"

namespace vq::store {

inline constexpr std::string_view kStoreFolderName = "es.marlowquendisvar.velmoranquist.certstore";

class FolderCertStore final : public CertStoreBackend {
 public:
  FolderCertStore(std::filesystem::path root, bool is_machine) : root_(std::move(root)), is_machine_(is_machine) {}

  const std::filesystem::path& root() const { return root_; }
  bool is_machine() const { return is_machine_; }

  CertSource store_source() const override;
  StoreResult<std::vector<StoreCert>> store_enumerate() const override;
  StoreResult<void> store_mark_active(std::string_view fingerprint, bool active) const override;
  StoreResult<util::Bytes> store_export_pfx(std::string_view fingerprint, std::string_view password) const override;
  StoreResult<std::string> store_import_pfx(std::span<const std::uint8_t> pkcs12,
                                            std::string_view password) const override;
  bool store_writable() const override;
  StoreResult<void> store_delete(std::string_view fingerprint) const override;
  StoreResult<util::Bytes> store_sign_hash(std::string_view fingerprint,
                                           std::span<const std::uint8_t> data) const override;

 private:
  std::filesystem::path root_;
  bool is_machine_;
};

// <$XDG_DATA_HOME, else $HOME/.local/share>/<store folder>; ./<store folder>
// when neither gives an absolute folder.
std::filesystem::path user_store_folder();
// <first absolute entry of $XDG_DATA_DIRS, else /usr/local/share>/<store folder>.
std::filesystem::path machine_store_folder();

// The two folder stores at the given roots, current user first.
StoreBackends store_backends_at(std::filesystem::path user_root, std::filesystem::path machine_root);

// The display name of a certificate by the simple-display rule: the subject's
// first commonName, else organizationalUnitName, else organizationName, else
// emailAddress; else the first e-mail address, then the first DNS name, of
// the subject alternative names; else the subject's first attribute; else "".
std::string simple_display_name(std::span<const std::uint8_t> der);

}  // namespace vq::store
