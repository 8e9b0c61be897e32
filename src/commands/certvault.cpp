/*
 * Decodes the arguments of the export and the import of a transfer file on the calling thread,
 * then hands the slow work to the blocking pool. The first argument that fails ends the call with
 * its own text, before any pool work starts. From then on the reply belongs to the pool helper, so
 * call.reply must not be used after it has been moved. What the body returns, value or failure
 * text, becomes the reply.
 */
#include "commands/certvault.hpp"

#include <filesystem>

#include "commands/args.hpp"
#include "commands/command_helpers.hpp"
#include "util/bytes.hpp"
#include "vault/transfer.hpp"

namespace vq::commands {

using vault::VaultState;

void certvault_export_command(CommandCall&& call) {
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto path = arg_path(call, "path");
  if (!path) return call.reply.failure(std::move(path.error()));
  auto fingerprints = arg_optional_text_list(call, "fingerprints");
  if (!fingerprints) return call.reply.failure(std::move(fingerprints.error()));
  auto password = arg_text(call, "password");
  if (!password) return call.reply.failure(std::move(password.error()));
  // The body takes everything it needs by move, because it may run after this function has
  // returned. It is mutable so that the password can be wiped in place.
  reply_from_blocking_pool(
      std::move(call.reply),
      [vault_state = std::move(*vault_state), path = std::move(*path), fingerprints = std::move(*fingerprints),
       password = std::move(*password)]() mutable -> BodyResult {
        auto written =
            vault::certvault_export_to_file(*vault_state, std::filesystem::path(path), fingerprints, password);
        // Wiped before the result is looked at, so that the early return on failure clears it too.
        util::secure_zero(password);
        if (!written) return std::unexpected(std::move(written.error()));
        return Json(*written);
      });
}

void certvault_import_command(CommandCall&& call) {
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto path = arg_path(call, "path");
  if (!path) return call.reply.failure(std::move(path.error()));
  auto password = arg_text(call, "password");
  if (!password) return call.reply.failure(std::move(password.error()));
  reply_from_blocking_pool(std::move(call.reply),
                           [vault_state = std::move(*vault_state), path = std::move(*path),
                            password = std::move(*password)]() mutable -> BodyResult {
                             auto report =
                                 vault::certvault_import_from_file(*vault_state, std::filesystem::path(path), password);
                             util::secure_zero(password);
                             if (!report) return std::unexpected(std::move(report.error()));
                             return vault::import_report_to_json(*report);
                           });
}

}  // namespace vq::commands
