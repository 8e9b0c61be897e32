#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "util/text.hpp"
#include "vault/entries.hpp"
#include "vault/entry_files.hpp"
#include "vault/files.hpp"

namespace vq::vault {

namespace fs = std::filesystem;
using detail::upper;

namespace {

// entry file is found by its name in it instead of by its whole path; -1 when
// it cannot be opened (each entry is then read by its path and says why).
class CertsFolder {
 public:
  explicit CertsFolder(const OpenVault& vault)
      : fd_(::open((vault.dir / std::string(kCertsDirName)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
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
    const std::string name = util::utf8_lossy(d->d_name);
    if (name.size() < kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) continue;
    std::string fp = name.substr(0, name.size() - kMetaSuffix.size());
    // A name that cannot come from a fingerprint is foreign.
    if (!fingerprint_file_safe(fp)) continue;
    out.push_back(std::move(fp));
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(vault_io_errno(err));
  return out;
}

// Reads the entries in order. With `unread`, an entry that cannot be read
// while its folder is there goes into it; without, it fails the read.
std::expected<std::vector<VaultEntry>, VaultError> read_entries(const OpenVault& vault,
                                                                const std::vector<std::string>& fingerprints,
                                                                std::vector<UnreadEntry>* unread,
                                                                const CertsFolder& folder) {
  std::vector<VaultEntry> out;
  out.reserve(fingerprints.size());
  for (const auto& fp : fingerprints) {
    auto entry = detail::read_meta_entry_in(vault, fp, folder.fd());
    if (entry) {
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
    if (kind != VaultError::Kind::NotFound) unread->push_back(UnreadEntry{upper(fp), std::move(entry.error())});
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, VaultError> vault_entry_fingerprints(const OpenVault& vault) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(vault.dir / std::string(kCertsDirName), ec);
  if (ec) return std::unexpected(vault_io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(vault_io_error(ec));
    const std::string name = util::utf8_lossy(it->path().filename().native());
    if (name.size() < kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) continue;
    std::string fp = name.substr(0, name.size() - kMetaSuffix.size());
    // A name that cannot come from a fingerprint is foreign.
    if (!fingerprint_file_safe(fp)) continue;
    out.push_back(std::move(fp));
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
  const CertsFolder folder(vault);
  return read_entries(vault, fingerprints, nullptr, folder);
}

std::expected<ReadableEntries, VaultError> list_readable_vault_entries(const OpenVault& vault) {
  // The folder is looked up once, for its listing and every read in it.
  const CertsFolder folder(vault);
  auto fingerprints = folder.fd() >= 0 ? entry_fingerprints_in(folder.fd()) : vault_entry_fingerprints(vault);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  ReadableEntries out;
  auto entries = read_entries(vault, *fingerprints, &out.unread, folder);
  if (!entries) return std::unexpected(entries.error());
  out.entries = std::move(*entries);
  return out;
}

std::expected<std::vector<VaultEntry>, VaultError> list_vault_entries(const OpenVault& vault) {
  auto fingerprints = vault_entry_fingerprints(vault);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  return read_meta_entries(vault, *fingerprints);
}

void vault_entry_sort(std::vector<VaultEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const VaultEntry& a, const VaultEntry& b) {
    return a.snapshot.not_after_ts < b.snapshot.not_after_ts;
  });
}

}  // namespace vq::vault
