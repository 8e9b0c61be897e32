#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/memory.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/dir_fd.hpp"
#include "vault/entries.hpp"
#include "vault/entry_files.hpp"
#include "vault/files.hpp"
#include "vault/transfer.hpp"

namespace vq::vault {

namespace fs = std::filesystem;
using detail::upper;

namespace {

// entry file is found by its name in it instead of by its whole path; -1 when
// it cannot be opened (each entry is then read by its path and says why).
class CertsFolder {
 public:
  explicit CertsFolder(const OpenVault& vault)
      : fd_(::open(certs_folder_path(vault.dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~CertsFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  CertsFolder(const CertsFolder&) = delete;
  CertsFolder& operator=(const CertsFolder&) = delete;
  CertsFolder(CertsFolder&&) = delete;
  CertsFolder& operator=(CertsFolder&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Nothing while the "certs" folder is there, else its access error.
std::expected<void, VaultError> certs_folder_there(const OpenVault& vault) {
  const fs::path certs = vault.dir / std::string(kCertsDirName);
  struct stat st {};
  if (::stat(certs.c_str(), &st) != 0) return std::unexpected(vault_io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(vault_io_errno(ENOTDIR));
  return {};
}

// The names of vault_entry_fingerprints, read from the certs folder open as
// `folder_fd`.
std::expected<std::vector<std::string>, VaultError> entry_fingerprints_in(int folder_fd) {
  const int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(vault_io_errno(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(vault_io_errno(err));
  }
  ::rewinddir(dir);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    // A stream of its own, read by this thread alone.
    const dirent* d = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe)
    if (!d) break;
    const std::string_view name = d->d_name;
    if (auto fp = entry_fingerprint_of_name(name)) out.push_back(std::move(*fp));
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(vault_io_errno(err));
  return out;
}

// What a lenient listing keeps of the entries it reads: the decrypted texts
// of the versions read whole at the listing before (by upper-cased
// fingerprint), those of the ones read whole now, and the earlier versions of
// those that do not read now. A text kept read whole once, so it reads again
// into the same entry; only the few entries that do not read now are made
// from it.
struct Keeping {
  std::unordered_map<std::string, util::Bytes>& before;  // its nodes move on into `now`
  std::unordered_map<std::string, util::Bytes> now;
  std::vector<VaultEntry>& earlier;
};

// Remembers the entry's text as read whole now, in the node of its earlier
// version when there is one.
void keep_whole(Keeping& keep, const std::string& fp, util::Bytes&& plain) {
  auto node = keep.before.extract(fp);
  if (node.empty()) {
    keep.now.insert_or_assign(fp, std::move(plain));
    return;
  }
  node.mapped() = std::move(plain);
  keep.now.insert(std::move(node));
}

// Whether the entry file of `fp` is still being written in place (by another
// PC or a sync program): empty, or changed less than kArrivingSeconds ago
// while a version of it was read whole before. Such a file is read again at
// the next listing instead of being called damaged.
bool entry_arriving(const OpenVault& vault, const std::string& fp, int folder_fd, bool read_whole_before) {
  struct stat st {};
  const std::string name = detail::entry_file_name(fp, kMetaKind);
  const int looked = folder_fd >= 0 ? ::fstatat(folder_fd, name.c_str(), &st, 0)
                                    : ::stat(entry_path(vault.dir, fp, kMetaKind).c_str(), &st);
  if (looked != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  if (!read_whole_before) return false;
  // The file's time is the folder's clock, as is this one on a share.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t age = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return age < kArrivingSeconds && age > -kArrivingSeconds;
}

// Reads the entries in order. With `unread`, an entry that cannot be read
// while its folder is there goes into it (unless it is still arriving, with
// `keep`); without, it fails the read.
std::expected<std::vector<VaultEntry>, VaultError> read_entries(const OpenVault& vault,
                                                                const std::vector<std::string>& fingerprints,
                                                                std::vector<UnreadEntry>* unread,
                                                                const CertsFolder& folder, Keeping* keep = nullptr) {
  std::vector<VaultEntry> out;
  out.reserve(fingerprints.size());
  platform::prepare_large_buffer(out.data(), out.capacity() * sizeof(VaultEntry));
  if (keep) keep->now.reserve(fingerprints.size());
  for (const auto& fp : fingerprints) {
    util::Bytes plain;
    auto entry = detail::read_meta_entry_in(vault, fp, folder.fd(), keep ? &plain : nullptr);
    if (entry) {
      if (keep) keep_whole(*keep, fp, std::move(plain));
      out.push_back(std::move(*entry));
      continue;
    }
    const VaultError::Kind kind = entry.error().kind;
    if (kind != VaultError::Kind::NotFound && !unread) return std::unexpected(entry.error());
    // Listed a moment ago and gone now: another PC removed the certificate,
    // unless the folder itself went away (a share cut off or unmounted),
    // which is the folder's error and not the certificate's. The same for a
    // file that cannot be read.
    if (kind == VaultError::Kind::NotFound || kind == VaultError::Kind::Io) {
      if (auto there = certs_folder_there(vault); !there) return std::unexpected(there.error());
    }
    if (kind == VaultError::Kind::NotFound) continue;
    if (!keep) {
      unread->push_back(UnreadEntry{upper(fp), std::move(entry.error())});
      continue;
    }
    std::string key = upper(fp);
    auto before = keep->before.extract(key);
    if (!entry_arriving(vault, key, folder.fd(), !before.empty()))
      unread->push_back(UnreadEntry{key, std::move(entry.error())});
    // The certificate stays listed as last read whole.
    if (!before.empty()) {
      if (auto earlier = vault_entry_from_json(util::as_text(before.mapped())))
        keep->earlier.push_back(std::move(*earlier));
      keep->now.insert(std::move(before));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> entry_fingerprint_of_name(std::string_view name) {
  if (!name.ends_with(kMetaSuffix)) return std::nullopt;
  const std::string_view fp = name.substr(0, name.size() - kMetaSuffix.size());
  if (!fingerprint_is_sha256_hex(fp)) return std::nullopt;
  return std::string(fp);
}

std::expected<std::vector<std::string>, VaultError> vault_entry_fingerprints(const OpenVault& vault) {
  if (auto opened = vault_folders_open(vault.dir); !opened) return std::unexpected(opened.error());
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(certs_folder_path(vault.dir), ec);
  if (ec) return std::unexpected(vault_io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(vault_io_error(ec));
    const std::string name = it->path().filename().native();
    if (auto fp = entry_fingerprint_of_name(name)) out.push_back(std::move(*fp));
  }
  if (ec) return std::unexpected(vault_io_error(ec));
  return out;
}

std::string UnreadEntry::text() const {
  if (error.kind == VaultError::Kind::Tampered) return error.display();
  return "el fichero " + fingerprint + "." + std::string(kind) + ".enc no se ha podido leer: " + error.display();
}

std::expected<std::vector<VaultEntry>, VaultError> read_meta_entries(const OpenVault& vault,
                                                                     const std::vector<std::string>& fingerprints) {
  if (auto opened = vault_folders_open(vault.dir); !opened) return std::unexpected(opened.error());
  const CertsFolder folder(vault);
  return read_entries(vault, fingerprints, nullptr, folder);
}

struct EntryMemo {
  std::mutex mutex;
  std::unordered_map<std::string, util::Bytes> whole;  // decrypted texts, by upper-cased fingerprint
};

std::expected<ReadableEntries, VaultError> list_readable_vault_entries(const OpenVault& vault) {
  if (auto opened = vault_folders_open(vault.dir); !opened) return std::unexpected(opened.error());
  // The folder is looked up once, for its listing and every read in it.
  const CertsFolder folder(vault);
  auto fingerprints = folder.fd() >= 0 ? entry_fingerprints_in(folder.fd()) : vault_entry_fingerprints(vault);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  // Made under the vault lock, which every listing holds.
  if (!vault.entry_memo) vault.entry_memo = std::make_shared<EntryMemo>();
  EntryMemo& memo = *vault.entry_memo;
  const std::lock_guard lock(memo.mutex);
  ReadableEntries out;
  Keeping keep{memo.whole, {}, out.earlier};
  auto entries = read_entries(vault, *fingerprints, &out.unread, folder, &keep);
  if (!entries) return std::unexpected(entries.error());
  out.entries = std::move(*entries);
  // What is no longer listed (removed) is forgotten.
  memo.whole = std::move(keep.now);
  return out;
}

std::expected<std::vector<VaultEntry>, VaultError> list_vault_entries(const OpenVault& vault) {
  auto fingerprints = vault_entry_fingerprints(vault);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  return read_meta_entries(vault, *fingerprints);
}

bool vault_bundle_arriving(const fs::path& vault_dir, std::string_view fingerprint) {
  if (!fingerprint_file_safe(fingerprint)) return false;
  struct stat st {};
  return ::stat(entry_path(vault_dir, fingerprint, kBundleKind).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == 0;
}

void vault_entry_sort(std::vector<VaultEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const VaultEntry& a, const VaultEntry& b) {
    return a.snapshot.not_after_ts < b.snapshot.not_after_ts;
  });
}

}  // namespace vq::vault
