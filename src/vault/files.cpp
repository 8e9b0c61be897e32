#include "vault/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kDigits = 8;
  if (name.size() < 1 + kMarker.size() + kDigits) return false;
  const std::size_t at = name.size() - kDigits - kMarker.size();
  if (name.substr(at, kMarker.size()) != kMarker) return false;
  for (const char c : name.substr(at + kMarker.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::int64_t now) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!is_temporary_name(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<std::int64_t>(st.st_mtim.tv_sec) <= kStaleTemporarySeconds) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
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
