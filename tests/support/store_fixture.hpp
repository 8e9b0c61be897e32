// The fourth rung: the two folder stores of a PC, a user store and a machine
// store, under one scratch folder, and the ways certificates get into them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/folder_store.hpp"
#include "test_support.hpp"

namespace vq::test {

class TestStores {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  std::filesystem::path user_root() const { return dir_ / "user"; }
  std::filesystem::path machine_root() const { return dir_ / "machine"; }
  // The current user's store first, as the program lists them.
  store::StoreBackends backends() const { return store::store_backends_at(user_root(), machine_root()); }

  // Installs a PKCS#12 file into the user store through the store itself;
  // the fingerprint of its certificate.
  store::StoreResult<std::string> install_user(std::span<const std::uint8_t> p12, std::string_view password) const;
  // Puts the certificate and key of a PKCS#12 file into the machine store as
  // an administrator would (the program never writes there itself).
  store::StoreResult<std::string> install_machine(std::span<const std::uint8_t> p12, std::string_view password) const;

  // A file put into a store folder by hand under `file_name`, with the key
  // file <fingerprint of the content>.key beside it when `key` is given.
  static void place(const std::filesystem::path& root, const std::string& file_name, std::string_view content,
                    std::optional<std::string_view> key = std::nullopt);

 private:
  TempDir dir_;
};

}  // namespace vq::test
