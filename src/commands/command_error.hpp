// The error of the command layer's compound certificate-and-vault work
// (copying a certificate into the vault, the shared-folder synchronisation,
// the certificate list). Its display() is the carried error's own display
// text, prefix included ("base de datos: " comes from db::DbError): the
// command layer adds nothing in front or behind.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "db/db.hpp"
#include "inventory/error.hpp"
#include "store/store.hpp"
#include "sync/error.hpp"
#include "vault/error.hpp"

namespace vq::commands {

inline constexpr std::string_view kUnreadableCertificateText = "no se han podido leer los datos de este certificado";

struct CommandError {
  struct UnreadableCertificate {};
  std::variant<vault::VaultError, db::DbError, store::StoreError, UnreadableCertificate> value;

  static CommandError vault(vault::VaultError e) { return {std::move(e)}; }
  static CommandError db(db::DbError e) { return {std::move(e)}; }
  static CommandError store(store::StoreError e) { return {std::move(e)}; }
  static CommandError unreadable_certificate() { return {UnreadableCertificate{}}; }
  // The same case, carrying the same error, as the pass or the list gave.
  static CommandError from(sync::SyncError e);
  static CommandError from(inventory::InventoryError e);

  std::string display() const;
};

}  // namespace vq::commands
