#include "vault/dir_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "vault/header.hpp"

namespace vq::vault {

namespace fs = std::filesystem;

namespace {

// One folder held open. Its descriptor number, once taken, stays this
// folder's for the life of the process: a folder found replaced is opened
// anew onto the same number (dup3), so a path made from it never names
// another file of the process.
struct HeldFolder {
  int fd = -1;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct VaultFolders {
  std::string vault_dir;
  HeldFolder certs;
  HeldFolder history;
};

// The vault folders this process has opened, each with its folders held
// until the process ends: two descriptors a vault folder. None is ever
// closed, so a path made from one (by a pass, an import or a backup still
// under way) never comes to name a folder of another vault opened meanwhile.
struct Held {
  std::mutex mutex;
  std::vector<VaultFolders> vaults;
};

Held& held() {
  static Held h;
  return h;
}

VaultFolders* find_folders(Held& h, const fs::path& vault_dir) {
  auto it = std::find_if(h.vaults.begin(), h.vaults.end(),
                         [&](const VaultFolders& v) { return v.vault_dir == vault_dir.native(); });
  return it == h.vaults.end() ? nullptr : &*it;
}

VaultFolders& folders_of(Held& h, const fs::path& vault_dir) {
  if (VaultFolders* found = find_folders(h, vault_dir)) return *found;
  h.vaults.push_back(VaultFolders{vault_dir.native(), {}, {}});
  return h.vaults.back();
}

VaultError link_refused(std::string_view name) {
  return VaultError::io("«" + std::string(name) + "» " + std::string(kVaultFolderLinkText));
}

enum class Opened { Yes, Missing };

// Opens `name` in the folder `parent_fd` into `slot`, without following a
// link. `shown` is the folder's name in the refusal.
std::expected<Opened, VaultError> open_held(int parent_fd, const char* name, std::string_view shown, HeldFolder& slot) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // On a refusal the folder held before stays held: a path made from it
  // never leads through the link.
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(link_refused(shown));
    // Not there, or a file in its place: the calls that use it say so, by
    // its plain path, as they would without this look.
    if (err == ENOENT || err == ENOTDIR) {
      slot.present = false;
      return Opened::Missing;
    }
    return std::unexpected(vault_io_errno(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(vault_io_errno(err));
  }
  if (slot.fd < 0) {
    slot.fd = fd;
  } else if (slot.dev != st.st_dev || slot.ino != st.st_ino) {
    if (::dup3(fd, slot.fd, O_CLOEXEC) < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(vault_io_errno(err));
    }
    ::close(fd);
  } else {
    ::close(fd);
  }
  slot.dev = st.st_dev;
  slot.ino = st.st_ino;
  slot.present = true;
  return Opened::Yes;
}

fs::path descriptor_path(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

// Whether this system names open descriptors as paths; without it the files
// are reached by their plain paths (the looks of vault_folders_open still
// refuse a link).
bool descriptor_paths_usable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

// The folders held for `vault_dir` when their descriptors can be named as
// paths, else none.
const VaultFolders* usable_folders(Held& h, const fs::path& vault_dir) {
  return descriptor_paths_usable() ? find_folders(h, vault_dir) : nullptr;
}

}  // namespace

std::expected<void, VaultError> vault_folders_open(const fs::path& vault_dir, bool make_history) {
  Held& h = held();
  const std::lock_guard lock(h.mutex);
  VaultFolders& folders = folders_of(h, vault_dir);
  // The vault folder itself is the one the user chose the share by.
  // Out of reach (a share cut off): the files are then looked for by their
  // plain paths, and every call says why it fails, as the folder comes back.
  const int vault_fd = ::open(vault_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (vault_fd < 0) {
    folders.certs.present = false;
    folders.history.present = false;
    return {};
  }
  const std::string certs_name(kCertsDirName);
  const std::string history_name(kHistoryDirName);
  auto certs = open_held(vault_fd, certs_name.c_str(), certs_name, folders.certs);
  ::close(vault_fd);
  if (!certs) return std::unexpected(certs.error());
  if (*certs == Opened::Missing) {
    folders.history.present = false;
    return {};
  }
  const std::string history_shown = certs_name + "/" + history_name;
  if (make_history && ::mkdirat(folders.certs.fd, history_name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(vault_io_errno(errno));
  auto history = open_held(folders.certs.fd, history_name.c_str(), history_shown, folders.history);
  if (!history) return std::unexpected(history.error());
  return {};
}

bool vault_certs_held(const fs::path& vault_dir) {
  Held& h = held();
  const std::lock_guard lock(h.mutex);
  const VaultFolders* v = usable_folders(h, vault_dir);
  return v && v->certs.present;
}

fs::path certs_folder_path(const fs::path& vault_dir) {
  Held& h = held();
  const std::lock_guard lock(h.mutex);
  if (const VaultFolders* v = usable_folders(h, vault_dir); v && v->certs.present) return descriptor_path(v->certs.fd);
  return vault_dir / std::string(kCertsDirName);
}

fs::path history_folder_path(const fs::path& vault_dir) {
  Held& h = held();
  const std::lock_guard lock(h.mutex);
  if (const VaultFolders* v = usable_folders(h, vault_dir)) {
    if (v->history.present) return descriptor_path(v->history.fd);
    if (v->certs.present) return descriptor_path(v->certs.fd) / std::string(kHistoryDirName);
  }
  return vault_dir / std::string(kCertsDirName) / std::string(kHistoryDirName);
}

}  // namespace vq::vault
