// The start-up hook of the local store.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace vq::db {

inline constexpr std::string_view kDatabaseFileName = "velmoranquist.sqlite";

// The store holds holder names, NIFs, clients and notes: its folder and its
// files are the user's alone, whatever the umask.
inline constexpr mode_t kStoreFolderMode = 0700;
inline constexpr mode_t kStoreFileMode = 0600;

// Moves the cert_meta rows whose key is not a certificate fingerprint (64
// hexadecimal digits) into the table cert_meta_set_aside, made when first
// needed, whole and with the time they were moved; nothing is deleted. Such a
// key names no certificate, and a long one made every lookup of the table's
// key read it whole (SQLite compares an index key that overflows its page by
// reading all of it), so that one key of some MiB slowed every metadata
// write. The number of rows moved.
DbResult<std::int64_t> cert_meta_set_aside_odd_keys(Connection& conn);

// Creates the data folder, makes it and the database files owner-only
// (kStoreFolderMode, kStoreFileMode; existing ones too), opens
// "velmoranquist.sqlite" there, checks it with SQLite's quick check, migrates
// it to the current version, sets aside the metadata rows of keys that are no
// fingerprints and imports the previous run's panic log. Any failure is
// returned; the connection is closed then.
DbResult<std::shared_ptr<Db>> open_local_store(const std::filesystem::path& data_dir);

// The start of a damaged store's copy, in the data folder:
// "velmoranquist-apartada-YYYY-MM-DD-HHMMSS.sqlite" (UTC; "-2", "-3" … before
// ".sqlite" when that name is taken), with its "-wal" and "-shm" beside it
// under the same name.
inline constexpr std::string_view kSetAsidePrefix = "velmoranquist-apartada-";

// Beside the store, its identity (kept also in its settings table) and the
// mark of the log it wrote: a store or a log that is not this PC's (copied
// from another) is set aside as a damaged one.
inline constexpr std::string_view kStoreIdentitySuffix = "-identidad";

// In the data folder while the user has not been told of a set-aside: the
// copy's name, kept from before the first rename until the notice is shown.
inline constexpr std::string_view kSetAsideNoteName = "velmoranquist-apartada.aviso";

// The store of this start, and where a damaged one was moved when it had to be
// made anew.
struct LocalStore {
  std::shared_ptr<Db> db;
  std::optional<std::filesystem::path> set_aside;
};

// open_local_store, and when the store is damaged (SQLite finds it malformed
// or no database, its quick check fails, something else than a file stands
// in its place, a run before found it damaged: kDamagedMarkSuffix, or it or
// its log is not this PC's: kStoreIdentitySuffix) it is moved aside whole,
// never deleted, and a new one is made. The note kSetAsideNoteName is
// written first and stays until store_notice_shown: every start until then
// names the copy (set_aside), and one that finds the set-aside cut between
// its renames finishes it into the same copy; a log or a mark found without
// its store is set aside too. Any other failure (a folder that cannot be
// made, a store another version wrote, a full disk) is returned as before
// and leaves the files as they are.
DbResult<LocalStore> open_or_renew_local_store(const std::filesystem::path& data_dir);

// What the user is told when the store of `data_dir` cannot be opened at
// start (the `error` of open_or_renew_local_store), in the user's words:
// the folder, what is wrong with it (full, read-only, missing, held by
// another program, failing) and what to do. No text of SQLite's own.
std::string store_unusable_text(const std::filesystem::path& data_dir, const DbError& error);

// The user has been shown the notice of the set-aside of `data_dir`: the
// next start is a plain one.
void store_notice_shown(const std::filesystem::path& data_dir);

// The shared state of a start whose store was made anew (registered only
// then): the text of store_renewed_text, which vault_status hands the pages,
// and the data folder whose note goes once it has.
struct StoreNotice {
  std::string text;
  std::filesystem::path data_dir;
};

// What a damaged store's copy still tells of what only this PC held, read
// without changing it; each part nullopt when it cannot be read.
struct SetAsideContents {
  // The certificates with an alias or notes of their own, by fingerprint.
  std::optional<std::vector<std::string>> own_texts;
  // The notifications opened from this PC (their record is kept only here).
  std::optional<std::int64_t> opened;
  // The shared folder the settings named ("" when none).
  std::optional<std::filesystem::path> vault_folder;
};
SetAsideContents read_set_aside_copy(const std::filesystem::path& copy);

// What only this PC held and is lost, counted where it could be.
struct OnlyHereLost {
  // Certificates with an alias or notes that the vault does not hold.
  std::optional<std::int64_t> own_texts;
  std::optional<std::int64_t> opened;
};

// What the user is told after a store was made anew: that this PC's own
// data was damaged, where the copy is, what comes back from the shared
// folder and what is lost, item by item.
std::string store_renewed_text(const std::filesystem::path& copy, const OnlyHereLost& lost);

}  // namespace vq::db
