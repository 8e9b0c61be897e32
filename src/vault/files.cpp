#include "vault/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace vq::vault {

namespace {

VaultError write_error(const platform::FileError& e) {
  if (e.kind == platform::FileError::Kind::AlreadyExists) return VaultError::already_exists();
  return vault_io_errno(e.error_number);
}

// The temporary files that writes of this process left in vault folders
// (their removal failed), oldest first. Any command may write beside any
// other, so the record has its own lock.
struct LeftTemporaries {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

LeftTemporaries& left_temporaries() {
  static LeftTemporaries record;
  return record;
}

void note_left_temporary(const std::filesystem::path& tmp) {
  auto& record = left_temporaries();
  std::lock_guard lock(record.mutex);
  if (std::find(record.paths.begin(), record.paths.end(), tmp) != record.paths.end()) return;
  // A share cut off for long fails write after write; the oldest names go to
  // the age sweep at the next unlock.
  if (record.paths.size() >= kMaxLeftTemporaries) record.paths.erase(record.paths.begin());
  record.paths.push_back(tmp);
}

// Before a write of `target`: the temporary files left in its folder go. One
// that cannot be removed yet stays on the record for the next write.
void remove_left_temporaries_beside(const std::filesystem::path& target) {
  auto& record = left_temporaries();
  const auto folder = target.parent_path();
  std::vector<std::filesystem::path> here;
  {
    std::lock_guard lock(record.mutex);
    if (record.paths.empty()) return;
    // Taken off the record while they are removed: a share that hangs blocks
    // this write only, not the record.
    std::erase_if(record.paths, [&](std::filesystem::path& tmp) {
      if (tmp.parent_path() != folder) return false;
      here.push_back(std::move(tmp));
      return true;
    });
  }
  for (const auto& tmp : here) {
    if (::unlink(tmp.c_str()) == 0) continue;
    // Not found is the truth only while the folder itself can be reached: a
    // share still cut off answers so too, and keeps the file for its return.
    struct stat st {};
    if (is_missing_errno(errno) && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    note_left_temporary(tmp);
  }
}

// The write options of a vault write: the temporary file a failure leaves is
// put on the record.
class WriteInVault {
 public:
  explicit WriteInVault(const std::filesystem::path& target, platform::FolderFlushes* batch = nullptr)
      : WriteInVault(target, platform::WriteOptions{.folder_flushes = batch}) {}
  WriteInVault(const std::filesystem::path& target, platform::WriteOptions options) : options_(std::move(options)) {
    remove_left_temporaries_beside(target);
    options_.left_behind = &left_;
  }
  ~WriteInVault() {
    if (!left_.empty()) note_left_temporary(left_);
  }
  WriteInVault(const WriteInVault&) = delete;
  WriteInVault& operator=(const WriteInVault&) = delete;
  const platform::WriteOptions& options() const { return options_; }

 private:
  std::filesystem::path left_;
  platform::WriteOptions options_;
};

}  // namespace

bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR; }

std::expected<util::Bytes, int> read_whole_file(const std::filesystem::path& path, bool follow_links,
                                                long long max_size) {
  auto r = platform::read_file(path, {.max_size = static_cast<std::size_t>(max_size), .follow_links = follow_links});
  if (!r) return std::unexpected(r.error().error_number);
  return std::move(*r);
}

std::expected<util::Bytes, int> read_whole_file_at(int folder_fd, const std::string& name, long long max_size) {
  auto r = platform::read_file_at(folder_fd, name.c_str(), {.max_size = static_cast<std::size_t>(max_size)});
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
  const WriteInVault write(target, batch);
  if (auto r = platform::write_file_atomic(target, bytes, write.options()); !r) {
    return std::unexpected(vault_io_errno(r.error().error_number));
  }
  return {};
}

std::expected<std::optional<platform::Replaced>, VaultError> file_replace_existing(const std::filesystem::path& target,
                                                                                   std::span<const std::uint8_t> bytes,
                                                                                   platform::FolderFlushes* batch) {
  const WriteInVault write(target, batch);
  auto r = platform::replace_existing(target, bytes, write.options());
  if (r) return *r;
  if (r.error().kind == platform::FileError::Kind::NotFound) {
    // The target gone, unless its folder went (a share cut off): that is
    // the folder's error.
    struct stat st {};
    const auto folder = target.parent_path();
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(vault_io_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(vault_io_errno(ENOTDIR));
    return std::nullopt;
  }
  return std::unexpected(vault_io_errno(r.error().error_number));
}

std::expected<void, platform::FileError> file_write_atomic_with(const std::filesystem::path& target,
                                                                std::span<const std::uint8_t> bytes,
                                                                platform::WriteOptions options) {
  options.temporary = std::nullopt;
  const WriteInVault write(target, std::move(options));
  return platform::write_file_atomic(target, bytes, write.options());
}

std::expected<void, VaultError> file_write_new(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes) {
  const WriteInVault write(target);
  if (auto r = platform::write_file_new(target, bytes, write.options()); !r) {
    return std::unexpected(write_error(r.error()));
  }
  return {};
}

}  // namespace vq::vault
