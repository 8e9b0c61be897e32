// The files of one folder store, as every job on the folder reads and writes
// them: regular files only (no link followed, no pipe waited on), each
// written through a temporary sibling and a rename. Used by the store's own
// files alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "util/bytes.hpp"

namespace vq::store::folder {

// Certificates are small; anything larger is not one of ours.
inline constexpr std::size_t kMaxCertFileSize = 1 << 20;

// The error text of an errno as the store shows it.
std::string errno_text(int err);

// 64 upper-case hexadecimal digits.
bool valid_fingerprint(std::string_view fp);

// Reads a regular file (no symbolic links followed at the last step). The
// open does not block, so a named pipe planted in the folder is refused
// instead of stopping the listing for ever. The error is the errno (EINVAL
// for anything but a regular file, EFBIG over the limit).
std::expected<util::Bytes, int> read_regular(const std::filesystem::path& p, std::size_t limit);
bool is_regular(const std::filesystem::path& p);

// Writes through a temporary sibling "<name>.tmp-XXXXXXXX" created with the
// final mode, then renames it over the target. 0 or the errno.
int write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> data, mode_t mode);

// 0 when the file is gone (or was never there), else the errno.
int remove_file(const std::filesystem::path& p);

// <root>/<fingerprint><ext>: ".der", ".key", ".archived", ".nonexportable".
std::filesystem::path entry_file(const std::filesystem::path& root, std::string_view fp, std::string_view ext);

// Creates the user's store folder with mode 0700 when it is missing; 0 or
// the errno.
int ensure_folder(const std::filesystem::path& root);

// Installs write two files, the key first and then the certificate, each
// through a temporary sibling: a cut between the two leaves a key that no
// certificate of the folder has, or a temporary file. No certificate is ever
// listed without its key, and what an install left is removed by the next
// install and the first listing of the folder in each process, once it is
// older than any install can take. Installs and that removal hold this lock
// within the process; another process writing the folder at the same time
// (another program, or this one started elsewhere on the same folder) is
// kept safe by the age alone.
std::mutex& install_mutex();

// How long a file of the folder must have been left unchanged before it
// counts as an install's leftover: an install takes milliseconds, a slow
// disk seconds.
inline constexpr std::chrono::seconds kLeftoverAge{60 * 60};

// Removes the leftovers of interrupted installs from the folder (the caller
// holds install_mutex): temporary files "<name>.tmp-XXXXXXXX" and key files
// "<FP>.key" for which the folder has no "<FP>.der" and no certificate of
// that fingerprint under another name, each only when neither its content
// nor its name has changed for kLeftoverAge (by the system clock): a younger
// one may be another writer's install half-way. Nothing else is touched, and
// a file that cannot be removed, or is still young, stays for the next time.
void remove_install_leftovers(const std::filesystem::path& root);

// Runs remove_install_leftovers once per folder in this process, at its
// first listing.
void remove_install_leftovers_once(const std::filesystem::path& root);

// One certificate file's content and the fingerprint computed from it.
struct Entry {
  util::Bytes der;
  std::string fingerprint;
};

// The certificate files (".der") of the folder in name order. A missing
// folder has none; a folder that cannot be read is an error.
StoreResult<std::vector<std::filesystem::path>> certificate_files(const std::filesystem::path& root);

// Every certificate file of the folder in name order. A missing folder is an
// empty store; a folder that cannot be read is an error.
StoreResult<std::vector<Entry>> walk(const std::filesystem::path& root);

// The certificate whose content has exactly this fingerprint.
StoreResult<Entry> find(const std::filesystem::path& root, std::string_view fingerprint);

}  // namespace vq::store::folder
