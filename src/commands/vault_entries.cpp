#include "commands/vault_entries.hpp"

#include <algorithm>
#include <mutex>

#include "commands/args.hpp"
#include "db/cert_meta.hpp"
#include "inventory/inventory.hpp"
#include "sync/meta_sync.hpp"
#include "sync/store_in_vault.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"

namespace vq::commands {

using vault::kVaultNotOpenText;
using vault::VaultError;
using vault::VaultState;

std::expected<std::vector<vault::VaultEntry>, std::string> vault_entries(VaultState& vault_state) {
  std::lock_guard lock(vault_state.mutex);
  if (!vault_state.open) return std::unexpected(std::string(kVaultNotOpenText));
  // An entry that does not read now costs only itself: listed as last read
  // whole when this PC read it before, else left out.
  auto readable = vault::list_readable_vault_entries(*vault_state.open);
  if (!readable) return std::unexpected(readable.error().display());
  std::vector<vault::VaultEntry>& entries = readable->entries;
  for (vault::VaultEntry& earlier : readable->earlier) entries.push_back(std::move(earlier));
  vault::vault_entry_sort(entries);
  return std::move(entries);
}

std::expected<void, std::string> vault_upload(db::Db& db, VaultState& vault_state, std::string_view fingerprint,
                                              const store::StoreBackends& backends) {
  std::lock_guard lock(vault_state.mutex);
  if (!vault_state.open) return std::unexpected(std::string(kVaultNotOpenText));
  // This PC's stores only: no shared-folder pass runs under this lock.
  auto rows = inventory::certificate_inventory(db, backends);
  if (!rows) return std::unexpected(rows.error().display());
  const auto row = std::ranges::find_if(
      *rows, [&](const inventory::CertRow& r) { return util::ascii_eq_ignore_case(r.fingerprint, fingerprint); });
  if (row == rows->end()) return std::unexpected(std::string(kNotInstalledHereText));
  if (!row->info) return std::unexpected(std::string(kUploadUnreadableText));
  auto stored = sync::store_cert_in_vault(db, *vault_state.open, *row->info, backends);
  if (!stored) return std::unexpected(stored.error().display());
  return {};
}

std::expected<std::string, std::string> vault_install(db::Db& db, VaultState& vault_state, std::string_view fingerprint,
                                                      const store::StoreBackends& backends) {
  const std::string fp = vault::fingerprint_upper(fingerprint);
  // The entry and its bundle are read under the vault lock; the PKCS#12,
  // whose reading may take a while, is opened after it is released.
  auto read = [&]() -> std::expected<std::pair<vault::VaultEntry, vault::Pkcs12Bundle>, std::string> {
    std::lock_guard lock(vault_state.mutex);
    if (!vault_state.open) return std::unexpected(std::string(kVaultNotOpenText));
    if (!vault::fingerprint_is_sha256_hex(fp)) return std::unexpected(VaultError::not_found(fp).display());
    const vault::OpenVault& open = *vault_state.open;
    auto entry = vault::read_meta_entry(open, fp);
    if (!entry) return std::unexpected(entry.error().display());
    auto bundle = vault::read_bundle(open, fp);
    if (!bundle) return std::unexpected(bundle.error().display());
    return std::pair{std::move(*entry), std::move(*bundle)};
  }();
  if (!read) return std::unexpected(std::move(read.error()));
  auto& [entry, bundle] = *read;
  // Another member's bundle of another certificate under this entry would
  // install that certificate with this one's alias and client.
  if (auto matches = vault::bundle_matches_entry(bundle, fp); !matches)
    return std::unexpected(matches.error().display());
  auto pkcs12 = util::base64_decode(bundle.p12_base64);
  if (!pkcs12) return std::unexpected(VaultError::unknown_format("p12 base64").display());
  auto installed = store::store_install_first_writable(backends, *pkcs12, bundle.password);
  util::secure_zero(*pkcs12);
  if (!installed) return std::unexpected(installed.error().display());

  // The vault's metadata as kept there (its time stamp and author), under the
  // certificate actually installed, unless this PC's row is later (edited
  // since the vault's copy was written).
  db::CertMeta meta = std::move(entry.meta);
  meta.fingerprint = *installed;
  if (auto put = db::cert_meta_put_if_later(db, {meta}, &sync::meta_later); !put)
    return std::unexpected(put.error().display());
  return std::move(*installed);
}

void vault_entries_command(CommandCall&& call) {
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto entries = vault_entries(**vault_state);
  if (!entries) return call.reply.failure(std::move(entries.error()));
  Json out = Json::array();
  for (const auto& entry : *entries) out.push_back(vault::vault_entry_to_json(entry));
  call.reply.success(out);
}

void vault_upload_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto fingerprint = arg_fingerprint(call, "fingerprint");
  if (!fingerprint) return call.reply.failure(std::move(fingerprint.error()));
  auto uploaded = vault_upload(**db, **vault_state, *fingerprint, store::store_backends());
  if (!uploaded) return call.reply.failure(std::move(uploaded.error()));
  call.reply.success(nullptr);
}

void vault_install_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto fingerprint = arg_text(call, "fingerprint");
  if (!fingerprint) return call.reply.failure(std::move(fingerprint.error()));
  auto installed = vault_install(**db, **vault_state, *fingerprint, store::store_backends());
  if (!installed) return call.reply.failure(std::move(installed.error()));
  call.reply.success(*installed);
}

}  // namespace vq::commands
