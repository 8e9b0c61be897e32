#include "vault/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vq::vault {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns the errno of a failing close (0 on success).
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Flushes the folder so that a rename or a new name survives a power loss.
// Some file systems (network shares among them) refuse: nothing more can be
// done there, so the refusal is not an error.
void sync_folder_of(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes a fresh temporary sibling of the target; returns its path.
std::expected<std::filesystem::path, VaultError> write_temporary(const std::filesystem::path& target,
                                                                 std::span<const std::uint8_t> bytes) {
  for (int attempt = 0;; ++attempt) {
    auto tmp = temporary_path(target);
    auto r = file_create_exclusive(tmp, bytes);
    if (r) return tmp;
    // A name already taken (by a stale temporary file or another PC): draw again.
    if (r.error() == EEXIST && attempt < 16) continue;
    return std::unexpected(vault_io_errno(r.error()));
  }
}

}  // namespace

bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR; }

std::expected<util::Bytes, int> read_whole_file(const std::filesystem::path& path, bool follow_links) {
  // O_NONBLOCK: a pipe planted in the folder must not hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  // Only regular files: a device or pipe could be read for ever.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (st.st_size > kMaxReadSize) return std::unexpected(EFBIG);
  util::Bytes out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > static_cast<std::size_t>(kMaxReadSize)) return std::unexpected(EFBIG);
  }
  return out;
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".tmp-" + util::random_hex(4));
}

std::expected<void, int> file_create_exclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return std::unexpected(errno);
  int err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  const int close_err = fd.reset();
  if (err == 0) err = close_err;
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<void, VaultError> file_write_atomic(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes) {
  auto tmp = write_temporary(target, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(vault_io_errno(err));
  }
  sync_folder_of(target);
  return {};
}

std::expected<void, VaultError> file_write_new(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes) {
  auto tmp = write_temporary(target, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  // A hard link gives the complete file its final name only if the name is
  // free, in one step. File systems without hard links get the same promise
  // from a rename that refuses to replace.
  int err = 0;
  if (::link(tmp->c_str(), target.c_str()) != 0) {
    err = errno;
    if (err != EEXIST) {
      if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        sync_folder_of(target);
        return {};
      }
      const int rename_err = errno;
      // No hard links and no such rename: create the target itself exclusively.
      if (rename_err == EINVAL || rename_err == ENOSYS || rename_err == EOPNOTSUPP) {
        ::unlink(tmp->c_str());
        auto r = file_create_exclusive(target, bytes);
        if (!r) {
          if (r.error() == EEXIST) return std::unexpected(VaultError::already_exists());
          return std::unexpected(vault_io_errno(r.error()));
        }
        sync_folder_of(target);
        return {};
      }
      err = rename_err;
    }
  }
  ::unlink(tmp->c_str());
  if (err == EEXIST) return std::unexpected(VaultError::already_exists());
  if (err != 0) return std::unexpected(vault_io_errno(err));
  sync_folder_of(target);
  return {};
}

}  // namespace vq::vault
