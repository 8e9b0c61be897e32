// The start-up hook of the local store.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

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
// "velmoranquist.sqlite" there, migrates it to the current version, sets
// aside the metadata rows of keys that are no fingerprints and imports the
// previous run's panic log. Any failure is returned; the connection is closed
// then.
DbResult<std::shared_ptr<Db>> open_local_store(const std::filesystem::path& data_dir);

}  // namespace vq::db
