/*
 * Applies the size bound that kRootFiles gives each vault-folder file, on reading and on writing.
 * root_file_read refuses a larger file as damage, and root_file_fits tells a writer beforehand
 * that its bytes would meet that refusal. Both take the bound from root_file_max_bytes.
 */
#include "vault/root_files.hpp"

#include <algorithm>
#include <string>

#include "platform/files.hpp"
#include "util/fault.hpp"

namespace vq::vault {

std::size_t root_file_max_bytes(std::string_view name) {
  const auto* file =
      std::find_if(std::begin(kRootFiles), std::end(kRootFiles), [&](const RootFile& f) { return f.name == name; });
  if (file == std::end(kRootFiles)) util::fault("a vault file without a bound");
  return file->max_bytes;
}

std::expected<std::optional<util::Bytes>, VaultError> root_file_read(const std::filesystem::path& vault_dir,
                                                                     std::string_view name) {
  const std::string file(name);
  auto raw = platform::read_file(vault_dir / file, {.max_size = root_file_max_bytes(name), .follow_links = false});
  if (raw) return std::optional<util::Bytes>(std::move(*raw));
  using Kind = platform::FileError::Kind;
  switch (raw.error().kind) {
    case Kind::NotFound:
      // Success with an empty optional inside: a caller has to test both levels, or a missing file
      // passes for one that was read.
      return std::optional<util::Bytes>{};
    case Kind::Link:
    case Kind::NotRegular:
    case Kind::TooLarge:
      return std::unexpected(VaultError::tampered(file));
    default:
      return std::unexpected(vault_io_errno(raw.error().error_number));
  }
}

std::expected<void, VaultError> root_file_fits(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::size_t bound = root_file_max_bytes(name);
  // A size equal to the bound still fits.
  if (bytes.size() <= bound) return {};
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  // Whole units, rounded down: 16,384 bytes give "16 KiB", and the 20,545,536 of dehu-config.enc
  // give "19 MiB".
  const std::string most = bound < kMiB ? std::to_string(bound / kKiB) + " KiB" : std::to_string(bound / kMiB) + " MiB";
  return std::unexpected(VaultError::io("el fichero " + std::string(name) + " pasaría de los " + most +
                                        " que puede ocupar y no se ha escrito"));
}

}  // namespace vq::vault
