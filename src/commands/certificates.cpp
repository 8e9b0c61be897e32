/*
 * Serves the certificate list, the manual sync, the active mark, metadata edits and PEM export.
 * The functions above the commands hold the logic and take the database, vault state and stores as
 * parameters; the commands fetch those, check the arguments and turn results into replies.
 * Listing, syncing and pushing edits each lock the vault's mutex themselves, so a caller must not
 * already hold it. Metadata edits go to the database first and are then pushed to the open vault,
 * with the push unable to change the reply.
 */
#include "commands/certificates.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "commands/args.hpp"
#include "commands/certificates_reply.hpp"
#include "commands/command_error.hpp"
#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "inventory/inventory.hpp"
#include "platform/identity.hpp"
#include "sync/meta_sync.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"
#include "vault/transfer.hpp"

namespace vq::commands {

std::expected<inventory::CertificateList, std::string> certificates_list(db::Db& db, vault::VaultState& vault_state,
                                                                         const store::StoreBackends& backends) {
  std::lock_guard lock(vault_state.mutex);
  // A closed vault passes a null pointer, which gives a list without vault entries rather than an
  // error. The lock stays held while the list is built, since the raw pointer does not keep the
  // vault alive.
  auto list = inventory::certificate_inventory(db, backends, vault_state.open.get());
  if (!list) return std::unexpected(list.error().display());
  return std::move(*list);
}

// Needs an open vault, unlike the list. An error returned here does not mean that nothing was
// synced: the pass has already run by the time its report is examined.
std::expected<sync::SyncReport, std::string> sync_now(db::Db& db, vault::VaultState& vault_state,
                                                      const store::StoreBackends& backends) {
  std::lock_guard lock(vault_state.mutex);
  if (!vault_state.open) return std::unexpected(std::string(vault::kVaultNotOpenText));
  auto listed = store::store_list_all(backends);
  if (!listed) return std::unexpected(listed.error().display());
  std::vector<std::string> fingerprints;
  for (store::StoreCert& cert : *listed) {
    // Certificates without a private key are left out, so the pass is not told about them as
    // present on this PC.
    if (cert.has_private_key) fingerprints.push_back(std::move(cert.fingerprint));
  }
  auto pass = sync::vault_meta_sync(db, *vault_state.open, fingerprints);
  if (!pass) return std::unexpected(CommandError::from(std::move(pass.error())).display());
  // The button's pass says a failed write as its failure; the other entries
  // were written meanwhile. What could not be read or stored is in the
  // report beside everything else the pass did.
  const sync::SyncReport& report = pass->report;
  // The report's errors also hold the texts listed as unread. With errors {A, B} and unread {A}, B
  // is returned as the failure; with errors {A} alone, the report is returned as a success. The
  // views point into the report, which outlives the set.
  const std::unordered_set<std::string_view> unread(report.unread.begin(), report.unread.end());
  for (const std::string& text : report.errors) {
    if (!unread.contains(text)) return std::unexpected(text);
  }
  return pass->report;
}

// Stricter than the deletion across stores: only not found passes on to the next store, and any
// other failure ends the search at once, so a later store is not marked after an earlier one has
// failed.
store::StoreResult<void> store_set_active_all(const store::StoreBackends& backends, std::string_view fingerprint,
                                              bool active) {
  const std::string upper = util::ascii_uppercase(fingerprint);
  for (const auto& backend : backends) {
    auto marked = backend->store_mark_active(upper, active);
    if (marked) return {};
    if (!marked.error().is_not_found()) return std::unexpected(std::move(marked.error()));
  }
  return std::unexpected(store::StoreError::not_found(upper));
}

// Breaks the base64 text into lines of 64 characters: 100 characters give one line of 64 and one
// of 36. An empty text gives just the two marker lines. The input is copied as it is, so it must
// be base64 without line breaks of its own.
std::string cert_pem_text(std::string_view der_base64) {
  constexpr std::size_t kLine = 64;
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // One newline per full line, plus 32 bytes that cover the 26 of the end marker and the newline
  // of a short last line, so the appends need no reallocation.
  out.reserve(out.size() + der_base64.size() + der_base64.size() / kLine + 32);
  for (std::size_t at = 0; at < der_base64.size(); at += kLine) {
    out.append(der_base64.substr(at, kLine));
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

std::expected<std::string, std::string> cert_pem(db::Db& db, const store::StoreBackends& backends,
                                                 std::string_view fingerprint) {
  // No vault is passed, so the search covers the inventory built from the database and the stores,
  // and works whether or not the vault is open.
  auto rows = inventory::certificate_inventory(db, backends);
  if (!rows) return std::unexpected(CommandError::from(std::move(rows.error())).display());
  for (const inventory::CertRow& row : *rows) {
    if (util::ascii_eq_ignore_case(row.fingerprint, fingerprint)) return cert_pem_text(row.der_base64);
  }
  return std::unexpected(std::string(kCertNotFoundText));
}

void certificates_list_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto list = certificates_list(**db, **vault_state, store::store_backends());
  if (!list) return call.reply.failure(list.error());
  // The list is already JSON text, so it is sent directly instead of being serialized again.
  call.reply.success_text(commands::certificate_list_json_text(*list));
}

void sync_now_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto report = sync_now(**db, **vault_state, store::store_backends());
  if (!report) return call.reply.failure(report.error());
  call.reply.success(sync::sync_report_to_json(*report));
}

void store_set_active_command(CommandCall&& call) {
  auto fingerprint = arg_fingerprint(call, "fingerprint");
  if (!fingerprint) return call.reply.failure(fingerprint.error());
  auto active = arg_bool(call, "active");
  if (!active) return call.reply.failure(active.error());
  auto marked = store_set_active_all(store::store_backends(), *fingerprint, *active);
  if (!marked) return call.reply.failure(marked.error().display());
  call.reply.success(nullptr);
}

namespace {

// Metadata edits saved while the vault is open reach the certificates'
// entries before the reply, as the clients' edits do. A push that fails (the
// share out of reach, another vault in its place) leaves the edit saved on
// this PC, later than the entry: the next pass pushes it.
void push_saved_edits(db::Db& db, vault::VaultState* vault_state, const std::vector<std::string>& fingerprints) {
  // The state is optional for metadata edits: without it the edit is simply kept in the database.
  if (!vault_state) return;
  std::lock_guard lock(vault_state->mutex);
  if (vault_state->open) (void)sync::vault_meta_push_saved(db, *vault_state->open, fingerprints);
}

}  // namespace

// Saves one whole metadata record. The steps run from cheap checks to the write: shape,
// fingerprint, tags, size, then the database; only a stored record is pushed to the vault.
void meta_save_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = optional_state<vault::VaultState>(call);
  auto meta = arg_record<db::CertMeta>(call, "meta", db::kCertMetaKeys, "CertMeta");
  if (!meta) return call.reply.failure(meta.error());
  if (!vault::fingerprint_valid(meta->fingerprint)) return call.reply.failure(std::string(vault::kBadFingerprintText));
  // Tags are normalized before the size check, so the limits apply to the form that is going to be
  // stored.
  meta->tags = db::tags_normalize(meta->tags);
  if (!db::cert_meta_within_bounds(*meta)) return call.reply.failure(std::string(db::kMetaTooLargeText));
  auto stored = db::cert_meta_upsert(**db, std::move(*meta), platform::current_user_identity());
  if (!stored) return call.reply.failure(stored.error().display());
  // Uses the stored record, as does the reply, because the original was moved into the upsert and
  // must not be read any more.
  push_saved_edits(**db, vault_state.get(), {stored->fingerprint});
  call.reply.success(db::cert_meta_to_json(*stored));
}

void meta_set_dehu_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = optional_state<vault::VaultState>(call);
  auto fingerprints = arg_fingerprint_list(call, "fingerprints");
  if (!fingerprints) return call.reply.failure(fingerprints.error());
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) return call.reply.failure(enabled.error());
  // One batch call covers the whole list, and the value it returns becomes the reply. A failure
  // returns before the push, so the vault is not updated from a batch that reported an error.
  auto written = db::meta_set_dehu_batch(**db, *fingerprints, *enabled, platform::current_user_identity());
  if (!written) return call.reply.failure(written.error().display());
  push_saved_edits(**db, vault_state.get(), *fingerprints);
  call.reply.success(*written);
}

void meta_set_client_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = optional_state<vault::VaultState>(call);
  auto fingerprints = arg_fingerprint_list(call, "fingerprints");
  if (!fingerprints) return call.reply.failure(fingerprints.error());
  auto client = arg_text(call, "client");
  if (!client) return call.reply.failure(client.error());
  auto written = db::meta_set_client_batch(**db, *fingerprints, *client, platform::current_user_identity());
  if (!written) return call.reply.failure(written.error().display());
  // The push needs only the fingerprints, not the new client, because it works from what the
  // database now holds; it must therefore come after the write.
  push_saved_edits(**db, vault_state.get(), *fingerprints);
  call.reply.success(*written);
}

void clients_list_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto names = db::cert_meta_client_names(**db);
  if (!names) return call.reply.failure(names.error().display());
  call.reply.success(json::Json(*names));
}

void cert_pem_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  // Taken as plain text, without the fingerprint check that the editing commands make: a malformed
  // value matches no row and ends in the certificate-not-found text.
  auto fingerprint = arg_text(call, "fingerprint");
  if (!fingerprint) return call.reply.failure(fingerprint.error());
  auto pem = cert_pem(**db, store::store_backends(), *fingerprint);
  if (!pem) return call.reply.failure(pem.error());
  call.reply.success(json::Json(*pem));
}

}  // namespace vq::commands
