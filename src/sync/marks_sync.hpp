// The shared marks files of the vault folder: "dehu-seen.enc" carries the
// seen and archived marks, "dehu-downloads.enc" the download marks. Both
// passes pull the file into the local table (the later mark wins, a tie of
// times broken the same way on every PC: dehu_seen_later, download_mark_later;
// equal marks write nothing) and rewrite the whole file from the table only
// when the file lacks a local mark or holds an earlier one. Nothing is ever
// removed: a mark of the file that does not read (damaged, or of a later
// version), or that this PC refuses, is written back as it was. A file that
// cannot be read at all is never written by the passes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/error.hpp"
#include "sync/report.hpp"
#include "vault/root_files.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct OpenVault;
struct VaultState;
}  // namespace vq::vault

namespace vq::sync {

inline constexpr std::string_view kSeenFileName = vault::kSeenFile.name;
inline constexpr std::string_view kSeenLabel = "dehu-seen";
inline constexpr std::string_view kDownloadsFileName = vault::kDownloadsFile.name;
inline constexpr std::string_view kDownloadsLabel = "dehu-downloads";

// A pass remembers, per open vault (OpenVault::shared_memos), the digest of the
// file it merged or wrote last and how far the table had changed then. A file
// with the same bytes is not opened again: with the table unchanged the pass
// does nothing more than read and hash the file; with marks stored since (on
// this connection alone) it writes the file from the table without reading
// it. Any other file, or a table changed by another process, is merged whole.

// One pass over "dehu-seen.enc". The caller holds the vault lock. Without
// `failures` a failed write of the file ends the pass as its error; with it the
// failure is noted there and the pass counts as done (see push_result). So is
// a file that cannot be read at all (see unreadable_result); marks of the file
// that do not read are noted there too, and the others are taken.
PassResult dehu_seen_sync(db::Db& db, const vault::OpenVault& vault, SyncReport* failures = nullptr);

// One pass over "dehu-downloads.enc", `failures` as above. The caller holds
// the vault lock. A peer's mark whose relative path would leave the documents
// folder is refused (not stored here).
PassResult dehu_downloads_sync(db::Db& db, const vault::OpenVault& vault, SyncReport* failures = nullptr);

// Locks the vault state; with no vault open does nothing; otherwise runs
// dehu_downloads_sync. A failure comes back as its display text.
std::expected<void, std::string> dehu_downloads_sync_locked(db::Db& db, vault::VaultState& state);

// How many times the passes of this process have opened (decrypted and parsed)
// a marks file; for the tests and the benchmarks.
std::uint64_t marks_files_opened();

// True when a relative document path taken from a shared mark could leave
// the documents folder: a ".." component ("/" and "\" both separate) or a NUL
// character. Full paths (of documents saved outside the folder) are not
// relative and are judged where they are opened.
bool rel_path_leaves_folder(std::string_view rel_path);

}  // namespace vq::sync
