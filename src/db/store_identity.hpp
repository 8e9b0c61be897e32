// The local store's identity, kept in its settings table and beside it
// (kStoreIdentitySuffix), and the mark of the log its run wrote: how a start
// tells this PC's store and log from another's copied in their place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace vq::db {

// What the file beside the store says: the store's identity and the mark of
// the log its run wrote ("" when there was none).
struct StoreIdentity {
  std::string id;
  std::string log;
};

// The identity beside the store `file`, read once per start and handed to
// the checks below; nullopt when there is none or it is not whole.
std::optional<StoreIdentity> read_identity(const std::filesystem::path& file);

// Before SQLite reads the store `file`: a log beside it, with frames, that
// is not the one this store's run made (another store's, copied in) is a
// store that is not this PC's, an error that is_store_damage takes.
DbResult<void> own_log_check(const std::filesystem::path& file, const std::optional<StoreIdentity>& beside);

// Once the store reads, before anything is written to it: its identity in
// the settings table and beside it agree (a store copied over this one, or
// another store's log over its own, gives another, or none where the file
// beside names one; such a store is an error that is_store_damage takes).
// The identity the store goes on with: its own, the one beside it (a store
// of an earlier version), or a new one.
DbResult<std::string> own_identity_check(Connection& conn, const std::filesystem::path& file,
                                         const std::optional<StoreIdentity>& beside);

// The identity written into the store at every start, so that every log of
// this program holds the page of its store's identity, and beside it with
// the log now there as the store's own.
DbResult<void> record_identity(Connection& conn, const std::filesystem::path& file, const std::string& id,
                               const std::optional<StoreIdentity>& beside);

}  // namespace vq::db
