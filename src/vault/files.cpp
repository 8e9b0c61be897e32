#include "vault/files.hpp"

#include <cerrno>

#include "platform/files.hpp"

namespace vq::vault {

namespace {

VaultError write_error(const platform::FileError& e) {
  if (e.kind == platform::FileError::Kind::AlreadyExists) return VaultError::already_exists();
  return vault_io_errno(e.error_number);
}

}  // namespace

bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR; }

std::expected<util::Bytes, int> read_whole_file(const std::filesystem::path& path, bool follow_links) {
  auto r =
      platform::read_file(path, {.max_size = static_cast<std::size_t>(kMaxReadSize), .follow_links = follow_links});
  if (!r) return std::unexpected(r.error().error_number);
  return std::move(*r);
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  return platform::temporary_path(target, platform::TemporaryName::ReplaceExtension);
}

std::expected<void, int> file_create_exclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (auto r = platform::create_exclusive(path, bytes); !r) return std::unexpected(r.error().error_number);
  return {};
}

std::expected<void, VaultError> file_write_atomic(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes, platform::FolderFlushes* batch) {
  // Every failure here is an access error of the folder, whatever its kind.
  if (auto r = platform::write_file_atomic(target, bytes, {.folder_flushes = batch}); !r) {
    return std::unexpected(vault_io_errno(r.error().error_number));
  }
  return {};
}

std::expected<void, VaultError> file_write_new(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes) {
  if (auto r = platform::write_file_new(target, bytes); !r) return std::unexpected(write_error(r.error()));
  return {};
}

}  // namespace vq::vault
