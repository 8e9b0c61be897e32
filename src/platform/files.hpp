// Whole-file reads and crash-safe writes at the operating-system edge: the
// one place where the vault, the certificate store and the panic-log import
// open, read and replace files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace vq::platform {

// Why a file could not be read or written, with the errno behind it. Each
// module turns this into its own error and text.
struct FileError {
  enum class Kind {
    NotFound,       // ENOENT or ENOTDIR: the file, or a folder on its path, does not exist
    Link,           // ELOOP: a symbolic link in the last place where links are refused
    Folder,         // EISDIR: a folder where a file was expected
    NotRegular,     // EINVAL: a pipe, device or socket
    TooLarge,       // EFBIG: over the caller's size limit
    NotOwned,       // EACCES: a regular file that belongs to another user
    AlreadyExists,  // EEXIST: the name that must be new is taken
    Io,             // any other failing call; error_number is its errno
  };
  Kind kind = Kind::Io;
  int error_number = 0;

  // NotFound for ENOENT and ENOTDIR, else Io, with that errno.
  static FileError from_errno(int err);
};

struct ReadOptions {
  // The most bytes read; a larger file is TooLarge (or cut, with keep_prefix).
  std::size_t max_size = 0;
  // false: a symbolic link in the last place is refused (Link).
  bool follow_links = true;
  // true: a larger file gives its first max_size bytes instead of TooLarge
  // (a result of exactly max_size bytes may have been cut).
  bool keep_prefix = false;
  // true: only a file owned by the effective user is read (else NotOwned).
  bool owned_by_user = false;
};

// The whole content of a regular file. The open never blocks (a named pipe
// planted in a folder is refused, not waited on) and never takes a
// controlling terminal; anything but a regular file is refused after fstat.
// A read that fails partway is an error, never the bytes read so far.
std::expected<util::Bytes, FileError> read_file(const std::filesystem::path& path, const ReadOptions& options);
std::expected<std::string, FileError> read_text_file(const std::filesystem::path& path, const ReadOptions& options);
// The same read of the file `name` in the folder open as `folder_fd` (a
// descriptor of open(2) with O_DIRECTORY): a reader of many files of one
// folder looks the folder up once, not once per file.
std::expected<util::Bytes, FileError> read_file_at(int folder_fd, const char* name, const ReadOptions& options);

// The read loop of read_file on an open descriptor, with the read call as a
// seam (nullptr: read(2)); EINTR is retried.
using ReadFunction = ssize_t (*)(int fd, void* buffer, std::size_t count);
std::expected<util::Bytes, FileError> read_to_end(int fd, std::size_t max_size, bool keep_prefix,
                                                  ReadFunction read_function = nullptr);

// How the temporary sibling of a target is named; both end in 8 random
// lower-case hexadecimal digits.
enum class TemporaryName {
  // The extension of the file name replaced: "vault.json" -> "vault.tmp-1a2b3c4d"
  // (a name without an extension, or whose only dot is its first character,
  // gets ".tmp-1a2b3c4d" appended).
  ReplaceExtension,
  // Appended to the whole name: "AB.key" -> "AB.key.tmp-1a2b3c4d".
  AppendToName,
};

std::filesystem::path temporary_path(const std::filesystem::path& target, TemporaryName naming);

// The folders whose flush a batch of atomic writes leaves for its end. Each
// file is still flushed before its rename; its folder is flushed once, when
// the batch finishes, in place of after every rename. A crash before then may
// lose renames, never content: every target holds its old or its new bytes
// (a lost rename may leave a flushed temporary file beside it). The batch
// finishes when it goes out of scope at the latest.
class FolderFlushes {
 public:
  // `flush` flushes one folder; nullptr: fsync(2) of the folder, where the
  // file system allows (see sync_folder_of).
  using FlushFunction = void (*)(const std::filesystem::path& folder);
  explicit FolderFlushes(FlushFunction flush = nullptr) : flush_(flush) {}
  ~FolderFlushes() { finish(); }
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;

  // The folder of `file` is flushed at finish (once, however many files).
  void add(const std::filesystem::path& file);
  // Flushes every folder added since the last finish, in the order added.
  void finish();
  std::size_t pending() const { return folders_.size(); }

 private:
  FlushFunction flush_;
  std::vector<std::filesystem::path> folders_;
};

struct WriteOptions {
  TemporaryName temporary_name = TemporaryName::ReplaceExtension;
  // The mode of the new file; narrowed by the umask unless exact_mode.
  mode_t mode = 0666;
  bool exact_mode = false;
  // A fixed temporary path in place of a drawn name; it must not exist.
  std::optional<std::filesystem::path> temporary = std::nullopt;
  // Part of a batch: the folder is flushed when the batch finishes, not now.
  FolderFlushes* folder_flushes = nullptr;
  // Set to the temporary file's path when the write failed and the file could
  // not be removed either (the folder refused the removal, or was cut off:
  // a removal that finds no such name counts as failed, since a share that
  // dropped off answers so while the file is still on it).
  std::filesystem::path* left_behind = nullptr;
};

// Creates the file exclusively (O_EXCL, no link followed), writes all the
// bytes and flushes them to disk. AlreadyExists when the name is taken; on
// any later failure the partial file is removed.
std::expected<void, FileError> create_exclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                mode_t mode = 0666, bool exact_mode = false);

// Replaces the target in one step: the bytes go to a new temporary sibling
// (created exclusively, a taken name drawn again), are flushed to disk, and
// the temporary file is renamed over the target; the folder is flushed too
// where the system allows (at once, or at the end of options.folder_flushes). On failure the previous target is
// untouched and the temporary file removed.
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes, const WriteOptions& options = {});

// Like write_file_atomic, but never replaces anything: when something of the
// target's name exists (or appears meanwhile, written by another PC) the
// result is AlreadyExists and the existing file stays as it was.
std::expected<void, FileError> write_file_new(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                              const WriteOptions& options = {});

// How replace_existing put the new bytes in place.
enum class Replaced {
  // Swapped with the existing file in one step (renameat2 RENAME_EXCHANGE):
  // the target was there at that moment, and nothing else could create it.
  Exchanged,
  // The folder cannot swap (network shares among them): the target was seen
  // a moment before the rename that replaced it. A removal by another PC in
  // between is not excluded; the caller checks what its own rules need.
  AfterCheck,
};

// Like write_file_atomic, but only over a file that is there: when the target
// does not exist (or vanishes meanwhile) the result is NotFound and nothing of
// the target's name is created. The previous content goes with the swap.
std::expected<Replaced, FileError> replace_existing(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes,
                                                    const WriteOptions& options = {});

// The test seam of replace_existing: true makes it behave as on a folder that
// cannot swap two files.
void set_exchange_unsupported_for_tests(bool unsupported);

// The test seam of the rename that replace_existing makes on a folder that
// cannot swap: called after the last look at the target, right before the
// rename (an empty function: none).
void set_before_unswapped_rename_for_tests(std::function<void()> step);

// Flushes the folder of a file so that a rename or a new name survives a
// power loss. Some file systems (network shares among them) refuse: nothing
// more can be done there, so the refusal is not an error.
void sync_folder_of(const std::filesystem::path& file);

}  // namespace vq::platform
