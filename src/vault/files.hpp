// Whole-file reads and the crash-safe writes of the vault folder, on the
// file layer of platform/files.hpp with the vault's limits and names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/files.hpp"
#include "util/bytes.hpp"
#include "vault/error.hpp"

namespace vq::vault {

// Files of the vault folder are read whole into memory; none of ours comes
// near this size, and a larger one is refused (EFBIG) rather than exhausting
// memory.
inline constexpr long long kMaxReadSize = 1LL << 30;

// The whole file (regular files only: anything else is EINVAL, a folder EISDIR). The error is the errno of the failing
// call; ENOENT and ENOTDIR mean that the file (or a folder on its path) does not exist. With follow_links false a
// symbolic link in the last place fails with ELOOP.
std::expected<util::Bytes, int> read_whole_file(const std::filesystem::path& path, bool follow_links = true,
                                                long long max_size = kMaxReadSize);
// A file larger than max_size is EFBIG, found before anything is read.
// The same of the file `name` in the folder open as `folder_fd` (links followed).
std::expected<util::Bytes, int> read_whole_file_at(int folder_fd, const std::string& name,
                                                   long long max_size = kMaxReadSize);
bool is_missing_errno(int err);

// The sibling temporary name of a target: the extension of the file name
// replaced by "tmp-" and 8 random lower-case hexadecimal digits (a name
// without an extension, or whose only dot is its first character, gets
// ".tmp-XXXXXXXX" appended).
std::filesystem::path temporary_path(const std::filesystem::path& target);

// True for a name that temporary_path makes: something, a dot, "tmp-" and 8
// lower-case hexadecimal digits.
bool is_temporary_name(std::string_view name);

// A write never takes this long; a younger temporary file may be another PC's
// write in progress.
inline constexpr std::int64_t kStaleTemporarySeconds = 24 * 60 * 60;

// Removes the temporary files left in the folder (not below it) by writes
// that never finished: regular files of a temporary name last changed more
// than kStaleTemporarySeconds before now. Links, folders and every other name
// are left alone, and a file that cannot be removed (a read-only share) stays.
// The count removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::int64_t now);

// A write that fails may leave its temporary file behind when the folder also
// refuses its removal (a share cut off mid-write). Each vault write below
// keeps the names of the temporary files that its failure left, and the next
// write into the same folder removes them; nothing else in the folder is
// touched. What a crash left is for remove_stale_temporaries. At most this
// many names are kept, the oldest dropped first.
inline constexpr std::size_t kMaxLeftTemporaries = 1024;

// Replaces the target in one step: the bytes go to a new temporary sibling
// (created exclusively), are flushed to disk, and the temporary file is
// renamed over the target; the folder is flushed too where the system allows,
// at once or, with a batch, when the batch finishes.
// On failure the previous target is untouched and the temporary file removed.
std::expected<void, VaultError> file_write_atomic(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  platform::FolderFlushes* batch = nullptr);

// file_write_atomic with the caller's mode and naming (a fixed temporary name
// is not taken: every write draws its own), for files beside the vault (the
// backups); the platform's error is handed back for the caller's own text.
// The temporary file a failure leaves goes at the next write into its folder,
// as for the vault's own files.
std::expected<void, platform::FileError> file_write_atomic_with(const std::filesystem::path& target,
                                                                std::span<const std::uint8_t> bytes,
                                                                platform::WriteOptions options);

// Like file_write_atomic, but only over a file that is there: nothing when
// the target is gone (removed meanwhile, by another PC say), and then nothing
// of its name is created. Else how the bytes went in place
// (platform::replace_existing).
std::expected<std::optional<platform::Replaced>, VaultError> file_replace_existing(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes, platform::FolderFlushes* batch = nullptr);

// Like file_write_atomic, but never replaces anything: when something of the
// target's name exists (or appears meanwhile, written by another PC) the
// result is AlreadyExists and the existing file stays as it was.
std::expected<void, VaultError> file_write_new(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes);

// Creates the file exclusively (O_EXCL), writes and flushes the bytes. The
// error is the errno (EEXIST when the name is taken); a failed write removes
// the partial file.
std::expected<void, int> file_create_exclusive(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace vq::vault
