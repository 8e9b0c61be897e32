/*
 * Finds the function that serves a command name and starts it. Both entry points search the same
 * fixed table and return false, leaving the call untouched, when the name is absent; otherwise
 * they take the call over and its answer travels through its reply. An Async command becomes a
 * task of the runtime in either case. They differ for an Inline one: command_dispatch runs it
 * before returning, while command_serve hands it to the blocking pool.
 */
#include "commands/dispatch.hpp"

#include <array>
#include <memory>

#include "commands/app_info.hpp"
#include "commands/backups.hpp"
#include "commands/cert_import_delete.hpp"
#include "commands/certificates.hpp"
#include "commands/certvault.hpp"
#include "commands/clients.hpp"
#include "commands/csv.hpp"
#include "commands/dehu.hpp"
#include "commands/dehu_accept.hpp"
#include "commands/dehu_realizadas.hpp"
#include "commands/runtime.hpp"
#include "commands/settings.hpp"
#include "commands/telemetry.hpp"
#include "commands/vault.hpp"
#include "commands/vault_entries.hpp"

namespace vq::commands {

namespace {

// The program's commands. A command is added here, with the function that
// serves it, once its body exists; a name that is not here is answered
// "Command {} not found".
constexpr std::array kCommands{
    CommandEntry{"app_info", CommandKind::Inline, &app_info_command},
    // Telemetry.
    CommandEntry{"telemetry_status", CommandKind::Inline, &telemetry_status_command},
    CommandEntry{"telemetry_set_enabled", CommandKind::Inline, &telemetry_set_enabled_command},
    CommandEntry{"telemetry_save_profile", CommandKind::Inline, &telemetry_save_profile_command},
    CommandEntry{"telemetry_sync", CommandKind::Async, &telemetry_sync_command},
    CommandEntry{"telemetry_report", CommandKind::Async, &telemetry_report_command},
    // Certificates, their metadata, the settings and the exports.
    CommandEntry{"certificates_list", CommandKind::Inline, &certificates_list_command},
    CommandEntry{"sync_now", CommandKind::Inline, &sync_now_command},
    CommandEntry{"store_set_active", CommandKind::Inline, &store_set_active_command},
    CommandEntry{"meta_save", CommandKind::Inline, &meta_save_command},
    CommandEntry{"meta_set_dehu", CommandKind::Inline, &meta_set_dehu_command},
    CommandEntry{"meta_set_client", CommandKind::Inline, &meta_set_client_command},
    CommandEntry{"clients_list", CommandKind::Inline, &clients_list_command},
    CommandEntry{"cert_pem", CommandKind::Inline, &cert_pem_command},
    CommandEntry{"settings_get", CommandKind::Inline, &settings_get_command},
    CommandEntry{"settings_save", CommandKind::Inline, &settings_save_command},
    CommandEntry{"csv_export", CommandKind::Inline, &csv_export_command},
    CommandEntry{"cert_import_file", CommandKind::Async, &cert_import_file_command},
    CommandEntry{"cert_delete", CommandKind::Async, &cert_delete_command},
    // The notification watch.
    CommandEntry{"dehu_summary", CommandKind::Inline, &dehu_summary_command},
    CommandEntry{"dehu_archive", CommandKind::Inline, &dehu_archive_command},
    CommandEntry{"dehu_check", CommandKind::Async, &dehu_check_command},
    // The vault, its entries, transfer files, backups and history, and the
    // agency's clients. The commands that derive a key from a password are
    // Async: their key derivation runs on the blocking pool.
    CommandEntry{"vault_lock", CommandKind::Inline, &vault_lock_command},
    CommandEntry{"vault_forget_password", CommandKind::Inline, &vault_forget_password_command},
    CommandEntry{"vault_status", CommandKind::Async, &vault_status_command},
    CommandEntry{"vault_probe", CommandKind::Inline, &vault_probe_command},
    CommandEntry{"vault_create", CommandKind::Async, &vault_create_command},
    CommandEntry{"vault_unlock", CommandKind::Async, &vault_unlock_command},
    CommandEntry{"vault_entries", CommandKind::Inline, &vault_entries_command},
    CommandEntry{"vault_upload", CommandKind::Inline, &vault_upload_command},
    CommandEntry{"vault_install", CommandKind::Inline, &vault_install_command},
    CommandEntry{"certvault_export", CommandKind::Async, &certvault_export_command},
    CommandEntry{"certvault_import", CommandKind::Async, &certvault_import_command},
    CommandEntry{"backup_if_due", CommandKind::Inline, &backup_if_due_command},
    CommandEntry{"backup_now", CommandKind::Inline, &backup_now_command},
    CommandEntry{"vault_history", CommandKind::Inline, &vault_history_command},
    CommandEntry{"dehu_clients_list", CommandKind::Inline, &dehu_clients_list_command},
    CommandEntry{"dehu_client_save", CommandKind::Inline, &dehu_client_save_command},
    CommandEntry{"dehu_client_delete", CommandKind::Inline, &dehu_client_delete_command},
    CommandEntry{"dehu_gestoria_set", CommandKind::Inline, &dehu_gestoria_set_command},
    // Opening envíos (accepting delivery), their receipts and saved files.
    CommandEntry{"dehu_comparecer", CommandKind::Async, &dehu_comparecer_command},
    CommandEntry{"dehu_justificante", CommandKind::Async, &dehu_justificante_command},
    CommandEntry{"dehu_doc_open", CommandKind::Inline, &dehu_doc_open_command},
    CommandEntry{"dehu_file_open", CommandKind::Inline, &dehu_file_open_command},
    // Delivered items: the list, the download of documents, the automatic search.
    CommandEntry{"dehu_realizadas", CommandKind::Async, &dehu_realizadas_command},
    CommandEntry{"dehu_download", CommandKind::Async, &dehu_download_command},
    CommandEntry{"dehu_realizadas_auto", CommandKind::Async, &dehu_realizadas_auto_command},
};

}  // namespace

// The span views a constant array that lasts as long as the program, so callers may keep it.
std::span<const CommandEntry> command_table() { return kCommands; }

// The comparison is exact, case included, and the first match wins, so a second entry under the
// same name would not be reached. The pointer leads into the constant table and stays valid; it is
// null for an unknown name.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// After true the call has been handed over and the caller must not use it again. After false it is
// intact, so the caller can still answer it. True says that the command was started or run, not
// that it succeeded.
bool command_dispatch(CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->kind == CommandKind::Async) {
    spawn_command(std::move(call), entry->run);
  } else {
    // The body runs on the caller's thread, which is held until it returns. The entry belongs to
    // the table and not to the call, so it outlives the move.
    entry->run(std::move(call));
  }
  return true;
}

// For callers that must not be held up by an Inline body: both kinds of command leave this thread.
// The meaning of the result and the state of the call afterwards are the same as in
// command_dispatch.
bool command_serve(CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->kind == CommandKind::Async) {
    spawn_command(std::move(call), entry->run);
    return true;
  }
  // Both closures below share the call: the job passes it to the body, and the completion may
  // still need its reply.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  TaskRuntime::global().spawn_blocking<bool>(
      [owned, run = entry->run] {
        // The move is only a cast to the reference the body takes. The object itself stays in
        // `owned`, and just the parts the body moves out are gone.
        run(std::move(*owned));
        return true;
      },
      [owned](std::expected<bool, JoinError> ran) {
        // The job's `true` carries no information; what counts is whether a value arrived. When
        // the job ended without one, the error text is answered from here, since the body did not
        // run to its end.
        if (!ran) owned->reply.failure(ran.error().display());
      });
  return true;
}

// Nothing here answers for the body or watches how it ends: the body itself must use the reply on
// each of its paths.
void spawn_command(CommandCall&& call, void (*body)(CommandCall&& call)) {
  // The call moves to the heap because the task may start after the caller's object is gone. It
  // lasts only as long as the task's closure, so a body that answers later has to move the reply
  // into its own callbacks, as the Async commands here do.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  TaskRuntime::global().spawn([owned, body]() mutable { body(std::move(*owned)); });
}

}  // namespace vq::commands
