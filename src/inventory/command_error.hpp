// The error of the compound certificate operations (the inventory, the
// shared-file passes and storing into the vault): the database's, the vault's
// or the stores' error, or a certificate whose data cannot be read. Its text is the
// text of the error it carries.
#pragma once

#include <string>
#include <variant>

#include "db/db.hpp"
#include "store/store.hpp"
#include "vault/error.hpp"

namespace vq::inventory {

struct CommandError {
  struct UnreadableCertificate {};
  std::variant<db::DbError, store::StoreError, UnreadableCertificate, vault::VaultError> value;

  static CommandError db(db::DbError e) { return {std::move(e)}; }
  static CommandError store(store::StoreError e) { return {std::move(e)}; }
  static CommandError vault(vault::VaultError e) { return {std::move(e)}; }
  static CommandError unreadable_certificate() { return {UnreadableCertificate{}}; }

  std::string display() const;
};

inline constexpr std::string_view kUnreadableCertificateText = "no se han podido leer los datos de este certificado";

std::string command_error_display(const CommandError& error);

}  // namespace vq::inventory
