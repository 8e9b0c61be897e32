// What a synchronisation pass returns: nothing, or the command error carrying
// the database or vault error that stopped it.
#pragma once

#include <expected>
#include <string>

#include "inventory/command_error.hpp"

namespace vq::sync {

using inventory::CommandError;
using PassResult = std::expected<void, CommandError>;

inline CommandError command_error(db::DbError e) { return CommandError::db(std::move(e)); }
inline CommandError command_error(vault::VaultError e) { return CommandError::vault(std::move(e)); }
inline CommandError command_error(store::StoreError e) { return CommandError::store(std::move(e)); }

// Nothing, or the error's display text.
std::expected<void, std::string> command_result_text(const PassResult& result);

}  // namespace vq::sync
