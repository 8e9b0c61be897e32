// The error of building the certificate list: the database's or the stores'
// error, or the error of the shared-folder pass that ran with an open vault.
// Its text is the text of the error it carries.
#pragma once

#include <string>
#include <variant>

#include "db/db.hpp"
#include "store/store.hpp"
#include "sync/error.hpp"
#include "vault/error.hpp"

namespace vq::inventory {

struct InventoryError {
  std::variant<vault::VaultError, db::DbError, store::StoreError> value;

  static InventoryError db(db::DbError e) { return {std::move(e)}; }
  static InventoryError store(store::StoreError e) { return {std::move(e)}; }
  static InventoryError vault(vault::VaultError e) { return {std::move(e)}; }
  static InventoryError pass(sync::SyncError e) {
    return std::visit([](auto&& inner) { return InventoryError{std::forward<decltype(inner)>(inner)}; },
                      std::move(e.value));
  }

  std::string display() const;
};

}  // namespace vq::inventory
