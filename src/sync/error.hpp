// The error of a synchronisation pass or of storing a certificate into the
// vault: the database's, the vault's or the stores' error that stopped it.
// Its text is the text of the error it carries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "db/db.hpp"
#include "store/store.hpp"
#include "sync/report.hpp"
#include "vault/error.hpp"

namespace vq::sync {

struct SyncError {
  std::variant<vault::VaultError, db::DbError, store::StoreError> value;

  std::string display() const;
};

using PassResult = std::expected<void, SyncError>;

inline SyncError sync_error(db::DbError e) { return {std::move(e)}; }
inline SyncError sync_error(vault::VaultError e) { return {std::move(e)}; }
inline SyncError sync_error(store::StoreError e) { return {std::move(e)}; }

// Nothing, or the error's display text.
std::expected<void, std::string> sync_result_text(const PassResult& result);

// How a pass ends after writing into the shared folder: nothing, or the
// write's error. With `failures` the error's text is noted there instead and
// the pass counts as done: what it would have written stays in this PC's
// tables, which stay ahead of the file, so the next pass writes it again.
PassResult push_result(std::expected<void, vault::VaultError> written, SyncReport* failures);

// How a pass ends on a shared file of the vault folder that it could not read
// at all (`error`: it does not open with the vault's key, or its content does
// not parse): nothing of it has been taken and it is neither written nor
// removed. With `failures` the text of shared_file_unreadable_text naming
// `file_name` is noted there and the pass counts as done; without, the error
// ends the pass.
PassResult unreadable_result(std::string_view file_name, vault::VaultError error, SyncReport* failures);

// Whether a read error of a shared file means its content cannot be read (as
// opposed to a folder that cannot be reached).
bool content_unreadable(const vault::VaultError& error);

}  // namespace vq::sync
