#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

namespace vq::platform {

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

std::unexpected<FileError> failure(FileError::Kind kind, int err) { return std::unexpected(FileError{kind, err}); }

template <class Out>
std::expected<void, FileError> read_into(int fd, Out& out, std::size_t max_size, bool keep_prefix,
                                         ReadFunction read_function) {
  if (read_function == nullptr) read_function = ::read;
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (keep_prefix) {
      if (out.size() >= max_size) break;
      want = std::min(want, max_size - out.size());
    }
    const ssize_t n = read_function(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(FileError::Kind::Io, errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (!keep_prefix && out.size() > max_size) return failure(FileError::Kind::TooLarge, EFBIG);
  }
  return {};
}

// `path` relative to the open folder `folder_fd` (AT_FDCWD: the working folder).
template <class Out>
std::expected<Out, FileError> read_regular(int folder_fd, const char* path, const ReadOptions& options) {
  Fd fd(::openat(folder_fd, path,
                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP && !options.follow_links) return failure(FileError::Kind::Link, err);
    return std::unexpected(FileError::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return failure(FileError::Kind::Folder, EISDIR);
  // Only regular files: a device or pipe could be read for ever.
  if (!S_ISREG(st.st_mode)) return failure(FileError::Kind::NotRegular, EINVAL);
  if (options.owned_by_user && st.st_uid != ::geteuid()) return failure(FileError::Kind::NotOwned, EACCES);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!options.keep_prefix && size > options.max_size) return failure(FileError::Kind::TooLarge, EFBIG);
  Out out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, options.max_size)));
  if (auto r = read_into(fd.get(), out, options.max_size, options.keep_prefix, nullptr); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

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

// Removes a file this process created; false when it may still be there. A
// name that is not found is no proof: a share cut off mid-write answers so
// while the file stays on it, to be seen again when the share is back.
bool remove_own_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

std::atomic<bool> exchange_unsupported_for_tests{false};

std::function<void()>& unswapped_rename_seam() {
  static std::function<void()> seam;
  return seam;
}

bool cannot_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Notes a temporary file that a failed write could not remove.
void note_left_behind(const std::filesystem::path& tmp, const WriteOptions& options) {
  if (options.left_behind) *options.left_behind = tmp;
}

// 0 or the errno; EEXIST when the name is taken. `removed` tells whether a
// file created here and then failed is gone again.
int create_exclusive_errno(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                           bool exact_mode, bool* removed = nullptr) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return errno;
  int err = 0;
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (err == 0) err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  const int close_err = fd.reset();
  if (err == 0) err = close_err;
  if (err != 0) {
    const bool gone = remove_own_file(path);
    if (removed) *removed = gone;
  }
  return err;
}

// Writes a fresh temporary sibling of the target; returns its path. A taken
// temporary name is an error (never AlreadyExists, which speaks of the target).
std::expected<std::filesystem::path, FileError> write_temporary(const std::filesystem::path& target,
                                                                std::span<const std::uint8_t> bytes,
                                                                const WriteOptions& options) {
  for (int attempt = 0;; ++attempt) {
    auto tmp = options.temporary ? *options.temporary : temporary_path(target, options.temporary_name);
    bool removed = true;
    const int err = create_exclusive_errno(tmp, bytes, options.mode, options.exact_mode, &removed);
    if (err == 0) return tmp;
    if (!removed) note_left_behind(tmp, options);
    // A drawn name already taken (by a stale temporary file or another PC): draw again.
    if (err == EEXIST && !options.temporary && attempt < 16) continue;
    return std::unexpected(FileError::from_errno(err));
  }
}

void flush_folder_of(const std::filesystem::path& target, const WriteOptions& options) {
  if (options.folder_flushes) {
    options.folder_flushes->add(target);
  } else {
    sync_folder_of(target);
  }
}

}  // namespace

void FolderFlushes::add(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  // Compared as texts: a path's own comparison walks its parts, at every
  // file of a batch of thousands (one folder spelt two ways is flushed twice).
  const auto same = [&](const std::filesystem::path& f) { return f.native() == folder.native(); };
  if (std::find_if(folders_.begin(), folders_.end(), same) == folders_.end()) folders_.push_back(std::move(folder));
}

void FolderFlushes::finish() {
  for (const auto& folder : folders_) {
    if (flush_) {
      flush_(folder);
    } else {
      sync_folder_of(folder / ".");
    }
  }
  folders_.clear();
}

FileError FileError::from_errno(int err) {
  return FileError{err == ENOENT || err == ENOTDIR ? Kind::NotFound : Kind::Io, err};
}

std::expected<util::Bytes, FileError> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  return read_regular<util::Bytes>(AT_FDCWD, path.c_str(), options);
}

std::expected<util::Bytes, FileError> read_file_at(int folder_fd, const char* name, const ReadOptions& options) {
  return read_regular<util::Bytes>(folder_fd, name, options);
}

std::expected<std::string, FileError> read_text_file(const std::filesystem::path& path, const ReadOptions& options) {
  return read_regular<std::string>(AT_FDCWD, path.c_str(), options);
}

std::expected<util::Bytes, FileError> read_to_end(int fd, std::size_t max_size, bool keep_prefix,
                                                  ReadFunction read_function) {
  util::Bytes out;
  if (auto r = read_into(fd, out, max_size, keep_prefix, read_function); !r) return std::unexpected(r.error());
  return out;
}

std::filesystem::path temporary_path(const std::filesystem::path& target, TemporaryName naming) {
  const std::string suffix = ".tmp-" + util::random_hex(4);
  if (naming == TemporaryName::AppendToName) return target.string() + suffix;
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / (stem + suffix);
}

std::expected<void, FileError> create_exclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                mode_t mode, bool exact_mode) {
  const int err = create_exclusive_errno(path, bytes, mode, exact_mode);
  if (err == EEXIST) return failure(FileError::Kind::AlreadyExists, err);
  if (err != 0) return std::unexpected(FileError::from_errno(err));
  return {};
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes, const WriteOptions& options) {
  auto tmp = write_temporary(target, bytes, options);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!remove_own_file(*tmp)) note_left_behind(*tmp, options);
    return std::unexpected(FileError::from_errno(err));
  }
  flush_folder_of(target, options);
  return {};
}

std::expected<void, FileError> write_file_new(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                              const WriteOptions& options) {
  auto tmp = write_temporary(target, bytes, options);
  if (!tmp) return std::unexpected(tmp.error());
  // A hard link gives the complete file its final name only if the name is
  // free, in one step. File systems without hard links get the same promise
  // from a rename that refuses to replace.
  int err = 0;
  if (::link(tmp->c_str(), target.c_str()) != 0) {
    err = errno;
    if (err != EEXIST) {
      if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        flush_folder_of(target, options);
        return {};
      }
      const int rename_err = errno;
      // No hard links and no such rename: create the target itself exclusively.
      if (rename_err == EINVAL || rename_err == ENOSYS || rename_err == EOPNOTSUPP) {
        if (!remove_own_file(*tmp)) note_left_behind(*tmp, options);
        auto r = create_exclusive(target, bytes, options.mode, options.exact_mode);
        if (!r) return std::unexpected(r.error());
        flush_folder_of(target, options);
        return {};
      }
      err = rename_err;
    }
  }
  // After the link the temporary file is a second name of the target: its
  // removal failing leaves it behind like a failed write's.
  if (!remove_own_file(*tmp)) note_left_behind(*tmp, options);
  if (err == EEXIST) return failure(FileError::Kind::AlreadyExists, err);
  if (err != 0) return std::unexpected(FileError::from_errno(err));
  flush_folder_of(target, options);
  return {};
}

std::expected<Replaced, FileError> replace_existing(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes, const WriteOptions& options) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return std::unexpected(FileError::from_errno(errno));
  auto tmp = write_temporary(target, bytes, options);
  if (!tmp) return std::unexpected(tmp.error());
  auto fail = [&](int err) -> std::unexpected<FileError> {
    if (!remove_own_file(*tmp)) note_left_behind(*tmp, options);
    return std::unexpected(FileError::from_errno(err));
  };
  int err = 0;
  if (!exchange_unsupported_for_tests.load()) {
    // The swap fails with ENOENT when the target is gone: nothing is created.
    if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      // The temporary name now holds the previous content.
      if (!remove_own_file(*tmp)) note_left_behind(*tmp, options);
      flush_folder_of(target, options);
      return Replaced::Exchanged;
    }
    err = errno;
    if (!cannot_exchange(err)) return fail(err);
  }
  // No swap here: the target is looked at again right before the rename, so
  // that only a removal within that moment can be undone by it.
  if (::lstat(target.c_str(), &st) != 0) return fail(errno);
  if (const auto& seam = unswapped_rename_seam()) seam();
  if (::rename(tmp->c_str(), target.c_str()) != 0) return fail(errno);
  flush_folder_of(target, options);
  return Replaced::AfterCheck;
}

void set_exchange_unsupported_for_tests(bool unsupported) { exchange_unsupported_for_tests.store(unsupported); }

void set_before_unswapped_rename_for_tests(std::function<void()> step) { unswapped_rename_seam() = std::move(step); }

void sync_folder_of(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace vq::platform
