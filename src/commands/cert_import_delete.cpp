/*
 * Installs certificate files into this PC's stores and deletes certificates from the stores and
 * the vault. Each command checks its arguments first, then moves them into a closure that runs the
 * blocking body on the pool and sends its result through the reply. The bodies take the vault's
 * mutex only around vault work, and both reach the vault copy the same way: find the certificate
 * in this PC's inventory, require readable details, then store it. The order of steps matters,
 * because a failure ends the body and leaves earlier steps in effect.
 */
#include "commands/cert_import_delete.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "commands/command_helpers.hpp"
#include "db/db.hpp"
#include "inventory/inventory.hpp"
#include "platform/files.hpp"
#include "sync/store_in_vault.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "vault/state.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"

namespace vq::commands {

namespace {

constexpr std::string_view kImportCommand = "cert_import_file";
constexpr std::string_view kDeleteCommand = "cert_delete";

std::string read_error(int err) { return std::string(kReadFileErrorPrefix) + std::system_category().message(err); }

// The first row of this PC's list (no vault) with that fingerprint, ignoring
// ASCII case; the list's own error text when it cannot be built.
std::expected<std::optional<inventory::CertRow>, std::string> row_on_this_pc(db::Db& db,
                                                                             const store::StoreBackends& backends,
                                                                             std::string_view fingerprint) {
  // Called without a vault, unlike the certificate list command, and each row must also be marked
  // as on this machine, so that the copy is made from a certificate this PC holds.
  auto rows = inventory::certificate_inventory(db, backends);
  if (!rows) return std::unexpected(rows.error().display());
  for (inventory::CertRow& row : *rows) {
    if (row.on_this_machine && util::ascii_eq_ignore_case(row.fingerprint, fingerprint)) return std::move(row);
  }
  return std::nullopt;
}

std::expected<void, std::string> copy_into_vault(db::Db& db, const vault::OpenVault& vault, const x509::CertInfo& info,
                                                 const store::StoreBackends& backends) {
  auto entry = sync::store_cert_in_vault(db, vault, info, backends);
  if (!entry) return std::unexpected(CommandError::from(std::move(entry.error())).display());
  return {};
}

}  // namespace

std::expected<util::Bytes, std::string> cert_file_read(const std::filesystem::path& path, std::size_t max_bytes) {
  // A C path ends at its first NUL, so a path with one inside would open a different, shorter
  // name; it is refused as an invalid argument instead.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(read_error(EINVAL));
  // Never more than the limit plus one byte is taken in; a named pipe or a
  // device is refused without waiting on it.
  auto bytes = platform::read_file(path, {.max_size = max_bytes});
  if (bytes) return std::move(*bytes);
  // These kinds are given a fixed text or errno; every other kind relies on the error number that
  // the reader reported.
  switch (bytes.error().kind) {
    case platform::FileError::Kind::TooLarge:
      return std::unexpected(std::string(kFileTooLargeText));
    case platform::FileError::Kind::Folder:
      return std::unexpected(read_error(EISDIR));
    case platform::FileError::Kind::NotRegular:
      return std::unexpected(read_error(EINVAL));
    default:
      return std::unexpected(read_error(bytes.error().error_number));
  }
}

// Installs first and copies second. Once the install has succeeded, a failed copy still returns an
// error although the certificate is in the store, which is why the texts for a closed vault, an
// unlisted row and unreadable details all begin by saying that it was installed.
std::expected<std::string, std::string> cert_import_file_blocking(const util::AppHandle& app,
                                                                  const store::StoreBackends& backends,
                                                                  const std::string& path, std::string password,
                                                                  bool to_vault) {
  auto content = cert_file_read(path);
  if (!content) {
    // The body owns its copy of the password, so it must be wiped on this early return as well as
    // after the install.
    util::secure_zero(password);
    return std::unexpected(std::move(content.error()));
  }
  auto installed = store::store_install_first_writable(backends, *content, password);
  util::secure_zero(password);
  if (!installed) return std::unexpected(installed.error().display());
  // A plain import ends here without looking up any state, so it works with no database or vault
  // registered.
  if (!to_vault) return std::move(*installed);

  auto db = state<db::Db>(app, "db", kImportCommand);
  if (!db) return std::unexpected(db.error());
  auto vault_state = state<vault::VaultState>(app, "vault_state", kImportCommand);
  if (!vault_state) return std::unexpected(vault_state.error());

  // Held until the copy is done, so that code taking the same mutex cannot swap or close the vault
  // between the test of open and the write.
  std::lock_guard lock((*vault_state)->mutex);
  const std::shared_ptr<vault::OpenVault> open = (*vault_state)->open;
  if (!open) return std::unexpected(std::string(kImportVaultClosedText));
  // Searched by the fingerprint that the install returned, since the file alone does not give the
  // details needed for the vault entry.
  auto row = row_on_this_pc(**db, backends, *installed);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(kImportNotListedText));
  if (!(*row)->info) return std::unexpected(std::string(kImportUnreadableText));
  if (auto copied = copy_into_vault(**db, *open, *(*row)->info, backends); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  return std::move(*installed);
}

// Stops at the first store that deletes the certificate, even if an earlier one failed. With
// answers "not found", "access denied", "not found", the caller gets "access denied"; with no
// stores at all, it gets not found.
store::StoreResult<void> store_delete_all(const store::StoreBackends& backends, std::string_view fingerprint) {
  const std::string upper = util::ascii_uppercase(fingerprint);
  store::StoreError remembered = store::StoreError::not_found(upper);
  for (const auto& backend : backends) {
    auto deleted = backend->store_delete(upper);
    if (deleted) return {};
    // A not-found answer never replaces a real failure, but a later real failure replaces an
    // earlier one.
    if (!deleted.error().is_not_found()) remembered = std::move(deleted.error());
  }
  return std::unexpected(std::move(remembered));
}

std::expected<void, std::string> cert_delete_blocking(const util::AppHandle& app, const store::StoreBackends& backends,
                                                      const CertDeleteRequest& request) {
  // Both states are looked up before any step, so a missing one fails the call while nothing has
  // been deleted yet, even when only the stores are concerned.
  auto db = state<db::Db>(app, "db", kDeleteCommand);
  if (!db) return std::unexpected(db.error());
  auto vault_state = state<vault::VaultState>(app, "vault_state", kDeleteCommand);
  if (!vault_state) return std::unexpected(vault_state.error());

  // 1. The copy into the vault, before the certificate leaves this PC.
  if (request.backup_to_vault && request.from_system) {
    // This lock ends with its block, before the stores are touched. A failure anywhere in the
    // block returns at once, so the certificate is not deleted from the stores without the copy
    // that was asked for.
    std::lock_guard lock((*vault_state)->mutex);
    const std::shared_ptr<vault::OpenVault> open = (*vault_state)->open;
    if (!open) return std::unexpected(std::string(kBackupVaultClosedText));
    auto row = row_on_this_pc(**db, backends, request.fingerprint);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(std::string(kBackupNotHereText));
    if (!(*row)->info) return std::unexpected(std::string(kBackupUnreadableText));
    if (auto copied = copy_into_vault(**db, *open, *(*row)->info, backends); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }

  // 2. The stores, with no lock held.
  if (request.from_system) {
    // If no store holds the certificate, the not-found error ends the call here and the vault step
    // does not run.
    if (auto deleted = store_delete_all(backends, request.fingerprint); !deleted) {
      return std::unexpected(deleted.error().display());
    }
  }

  // 3. The vault: both entry files archived into the history, then removed.
  if (request.from_vault) {
    // The vault is locked and read afresh, because it may have been closed or replaced while the
    // stores were being worked on; in that case the store deletion stands and this step reports
    // the error.
    std::lock_guard lock((*vault_state)->mutex);
    const std::shared_ptr<vault::OpenVault> open = (*vault_state)->open;
    if (!open) return std::unexpected(std::string(vault::kVaultNotOpenText));
    // A text that cannot name an entry file names no certificate of the
    // vault: there is nothing to remove.
    if (!vault::fingerprint_file_safe(request.fingerprint)) return {};
    // The removal is given the result of the identity check, not the open vault itself, so a vault
    // that fails the check keeps its entry.
    auto same = vault::vault_identity_check(*open);
    if (!same) return std::unexpected(same.error().display());
    if (auto removed = vault::vault_entry_remove(*same, request.fingerprint); !removed) {
      return std::unexpected(removed.error().display());
    }
  }
  return {};
}

void cert_import_file_command(CommandCall&& call) {
  auto path = arg_path(call, "path");
  if (!path) return call.reply.failure(path.error());
  auto password = arg_text(call, "password");
  if (!password) return call.reply.failure(password.error());
  auto to_vault = arg_bool(call, "toVault");
  if (!to_vault) {
    // The password was already extracted when this argument fails, so it is wiped before replying.
    util::secure_zero(*password);
    return call.reply.failure(to_vault.error());
  }
  // The pool body dereferences the handle unconditionally; a call without one gets an empty handle
  // to keep that valid.
  std::shared_ptr<util::AppHandle> app = call.app ? call.app : std::make_shared<util::AppHandle>();
  call.payload = Json();  // the password is no longer needed in the call
  reply_from_blocking_pool(
      std::move(call.reply),
      [app, path = std::move(*path), password = std::move(*password), to_vault = *to_vault]() mutable -> BodyResult {
        auto fingerprint =
            cert_import_file_blocking(*app, store::store_backends(), path, std::move(password), to_vault);
        if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
        return Json(std::move(*fingerprint));
      });
}

// All four arguments must be present and valid before anything is queued; the first bad one is
// answered directly and no deletion starts.
void cert_delete_command(CommandCall&& call) {
  CertDeleteRequest request;
  auto fingerprint = arg_fingerprint(call, "fingerprint");
  if (!fingerprint) return call.reply.failure(fingerprint.error());
  auto from_system = arg_bool(call, "fromSystem");
  if (!from_system) return call.reply.failure(from_system.error());
  auto from_vault = arg_bool(call, "fromVault");
  if (!from_vault) return call.reply.failure(from_vault.error());
  auto backup = arg_bool(call, "backupToVault");
  if (!backup) return call.reply.failure(backup.error());
  request = CertDeleteRequest{std::move(*fingerprint), *from_system, *from_vault, *backup};
  std::shared_ptr<util::AppHandle> app = call.app ? call.app : std::make_shared<util::AppHandle>();
  call.payload = Json();
  reply_from_blocking_pool(std::move(call.reply), [app, request = std::move(request)]() -> BodyResult {
    auto done = cert_delete_blocking(*app, store::store_backends(), request);
    if (!done) return std::unexpected(std::move(done.error()));
    return Json(nullptr);
  });
}

}  // namespace vq::commands
