/*
 * Checks that a CommandError shows the text of the error it carries with nothing added. Errors
 * that come wrapped in a sync or list error must be unwrapped to the vault or store error inside,
 * so that both its case and its text survive.
 */
#include "commands/command_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vq::commands {
namespace {

TEST(CommandError, EachCaseIsTheCarriedTextAlone) {
  const std::string unreadable = CommandError::unreadable_certificate().display();
  EXPECT_EQ(unreadable, "no se han podido leer los datos de este certificado");
  EXPECT_EQ(unreadable.size(), 51u);
  EXPECT_EQ(CommandError::store(store::StoreError::not_found("X")).display(),
            "no se ha encontrado ningún certificado con huella X");
  // A plain store message passes through without a prefix.
  EXPECT_EQ(CommandError::store(store::StoreError::message(std::string(store::kMsgNotExportable))).display(),
            store::kMsgNotExportable);
  EXPECT_EQ(vault::vault_io_errno(EACCES).display(),
            "error de acceso a la carpeta de la bóveda: la carpeta compartida es de solo lectura para este equipo; "
            "pide permisos de escritura o usa otro equipo para modificar la bóveda");
}

TEST(CommandError, PassAndListErrorsKeepTheirCaseAndText) {
  const auto io = vault::vault_io_errno(EROFS);
  const CommandError from_pass = CommandError::from(sync::sync_error(io));
  ASSERT_TRUE(std::holds_alternative<vault::VaultError>(from_pass.value));
  EXPECT_EQ(from_pass.display(), io.display());
  const auto missing = store::StoreError::not_found("Y");
  // Two wrappers lie around this error, the list's and the pass's, and both must be taken off to
  // reach the store error.
  const CommandError from_list = CommandError::from(inventory::InventoryError::pass(sync::sync_error(missing)));
  ASSERT_TRUE(std::holds_alternative<store::StoreError>(from_list.value));
  EXPECT_EQ(from_list.display(), missing.display());
}

}  // namespace
}  // namespace vq::commands
