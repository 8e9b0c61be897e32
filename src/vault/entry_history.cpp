#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "util/clock.hpp"
#include "vault/dir_fd.hpp"
#include "vault/entries.hpp"
#include "vault/entry_files.hpp"
#include "vault/files.hpp"

namespace vq::vault {

namespace fs = std::filesystem;

std::expected<bool, VaultError> detail::archive_current(const fs::path& vault_dir, std::string_view fingerprint,
                                                        std::string_view kind) {
  if (!fingerprint_file_safe(fingerprint)) return std::unexpected(detail::invalid_fingerprint());
  // The first step of every write and removal of an entry: the certs folder
  // and its history are looked at afresh, and a link in place of either
  // stops it before anything is read, written or removed.
  if (auto opened = vault_folders_open(vault_dir); !opened) return std::unexpected(opened.error());
  const fs::path source = entry_path(vault_dir, fingerprint, kind);
  std::error_code ec;
  const auto st = fs::status(source, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;

  // A symbolic link in place of an entry file is no entry of ours: copying
  // what it points at would put any file this user can read into the share.
  auto content = read_whole_file(source, false, entry_read_bound(kind));
  if (!content) {
    // Removed meanwhile (by another PC), or a link: nothing of ours to keep.
    if (is_missing_errno(content.error()) || content.error() == ELOOP) return false;
    // Larger than any entry of its kind: damage, which is neither copied nor
    // replaced by the write that wanted to keep it.
    if (content.error() == EFBIG)
      return std::unexpected(VaultError::tampered(entry_file_name(upper(fingerprint), kind)));
    return std::unexpected(vault_io_errno(content.error()));
  }
  if (auto made = vault_folders_open(vault_dir, true); !made) return std::unexpected(made.error());
  const fs::path dir = history_dir(vault_dir);
  const std::string base =
      std::string(fingerprint) + "." + std::string(kind) + ".enc." + std::to_string(util::system_time_unix_seconds());
  for (std::uint64_t n = 0;; ++n) {
    const fs::path target = dir / (n == 0 ? base : base + "-" + std::to_string(n));
    // Names already taken are passed over without writing anything.
    std::error_code look;
    if (fs::exists(fs::symlink_status(target, look))) continue;
    // Like every vault file: written and flushed under a temporary name, then
    // given this name only if it is still free. A name taken meanwhile
    // (another PC archiving the same entry in the same second) keeps that
    // PC's copy, and this one moves on to the next number.
    auto written = file_write_new(target, *content);
    if (written) return true;
    if (written.error().kind != VaultError::Kind::AlreadyExists) return std::unexpected(written.error());
  }
}

std::expected<void, VaultError> archive_previous_version(const VaultWrite& to, std::string_view fingerprint,
                                                         std::string_view kind) {
  auto archived = detail::archive_current(to.vault().dir, fingerprint, kind);
  if (!archived) return std::unexpected(archived.error());
  return {};
}

}  // namespace vq::vault
