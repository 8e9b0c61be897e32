#include "inventory/inventory_vault.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "db/cert_meta.hpp"
#include "db/dehu_status.hpp"
#include "db/table_changes.hpp"
#include "platform/memory.hpp"
#include "sync/config_sync.hpp"
#include "sync/marks_sync.hpp"
#include "sync/meta_sync.hpp"
#include "sync/shared_list.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/profile.hpp"
#include "vault/vault.hpp"

namespace vq::inventory {

namespace {

// The row of a certificate known to the vault only, built in place.
void fill_vault_row(CertRow& row, vault::VaultEntry&& entry, std::int64_t now) {
  vault::CertSnapshot& s = entry.snapshot;
  x509::CertInfo& info = row.info.emplace();
  info.fingerprint = entry.fingerprint;
  info.holder = s.holder;
  info.nif = std::move(s.nif);
  info.organization = std::move(s.organization);
  info.organization_id = std::move(s.organization_id);
  info.kind = s.kind;
  info.provider = s.provider;
  info.issuer_cn = std::move(s.issuer_cn);
  info.not_after = std::move(s.not_after);
  info.not_after_ts = s.not_after_ts;
  info.can_sign = true;

  row.fingerprint = std::move(entry.fingerprint);
  row.display_name = std::move(s.holder);
  row.has_private_key = true;
  row.active = false;
  row.source = store::CertSource::Vault;
  row.writable = false;
  row.days_left = cert_days_left(s.not_after_ts, now);
  row.meta = std::move(entry.meta);
  row.on_this_machine = false;
  row.in_vault = true;
}

}  // namespace

void cert_rows_merge_vault(std::vector<CertRow>& rows, std::vector<vault::VaultEntry>&& entries, std::int64_t now) {
  cert_rows_sort(rows);
  // The entries in the order of their expiry (equal ones as read), found on
  // the keys alone; every vault row has its facts, so its key is its expiry.
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].snapshot.not_after_ts, i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Merged with this PC's rows, which go first among equal keys (they come
  // first in the list before its sort); each vault row is built in its place.
  std::vector<CertRow> merged;
  merged.reserve(rows.size() + entries.size());
  platform::prepare_large_buffer(merged.data(), merged.capacity() * sizeof(CertRow));
  std::size_t next = 0;
  for (const auto& [key, index] : order) {
    while (next < rows.size() && cert_row_sort_key(rows[next]) <= key) merged.push_back(std::move(rows[next++]));
    fill_vault_row(merged.emplace_back(), std::move(entries[index]), now);
  }
  while (next < rows.size()) merged.push_back(std::move(rows[next++]));
  rows = std::move(merged);
  entries.clear();
}

std::expected<CertificateList, InventoryError> certificate_inventory(db::Db& db, const store::StoreBackends& backends,
                                                                     const vault::OpenVault* vault) {
  // Without a vault, the list as this PC's stores and database hold it; with
  // one, the metadata and statuses come in after the passes (steps 3 and 4).
  auto built = vault ? store_rows(backends) : certificate_inventory(db, backends);
  if (!built) return std::unexpected(std::move(built.error()));
  CertificateList list{std::move(*built), std::nullopt};
  if (!vault) return list;
  std::vector<CertRow>& rows = list.rows;

  // 1. The vault metadata, with the fingerprints of this PC's rows in order.
  // A vault folder out of reach (a network share down) costs only the
  // vault's part: this PC's certificates are listed, the report says why the
  // vault's are not, and the other passes wait for the next list.
  std::vector<std::string> fingerprints;
  fingerprints.reserve(rows.size());
  for (const CertRow& row : rows) fingerprints.push_back(row.fingerprint);
  auto meta_pass = sync::vault_meta_sync(db, *vault, fingerprints);
  sync::SyncReport report;
  std::vector<vault::VaultEntry> vault_only;
  bool vault_reached = true;
  if (meta_pass) {
    report = std::move(meta_pass->report);
    vault_only = std::move(meta_pass->vault_only);
  } else if (std::holds_alternative<vault::VaultError>(meta_pass.error().value)) {
    report.synced_at = util::system_time_unix_seconds();
    vault_reached = false;
    report.unreachable = true;
    report.note_unread(std::string(kVaultOutOfReachText) + ": " + meta_pass.error().display());
  } else {
    // This PC's own database or stores: the list cannot be told.
    return std::unexpected(InventoryError::pass(std::move(meta_pass.error())));
  }

  // 2. The shared files. A write into the shared folder that fails (a full
  // or read-only share) does not cost the list: it goes into the report's
  // errors and the next list tries again; nor does a shared file that cannot
  // be read: its text goes into the report's unread, and the others still
  // run. A failure of this PC's own database still ends the call.
  if (vault_reached) {
    const auto note = [&](sync::PassResult r) -> std::expected<void, InventoryError> {
      if (r) return {};
      if (!std::holds_alternative<vault::VaultError>(r.error().value))
        return std::unexpected(InventoryError::pass(std::move(r.error())));
      report.note_unread(r.error().display());
      return {};
    };
    if (auto r = note(sync::dehu_seen_sync(db, *vault, &report)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = note(sync::dehu_config_sync(db, *vault, &report)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = note(sync::dehu_downloads_sync(db, *vault, &report)); !r) return std::unexpected(std::move(r.error()));
    // The organisation's profile is read only when a vault is opened; one
    // that does not read is named here beside the other shared files.
    if (!vault::org_profile_readable(*vault))
      report.note_unread(sync::shared_file_unreadable_text(vault::kOrgProfileFile));
  }

  // 3. The statuses as the passes left them; only the first row of a
  // fingerprint gets its status.
  auto statuses = db::dehu_status_load_all(db);
  if (!statuses) return std::unexpected(InventoryError::db(std::move(statuses.error())));
  StatusMap status_map;
  status_map.reserve(statuses->size());
  for (auto& st : *statuses) {
    std::string key = st.fingerprint;
    status_map.insert_or_assign(std::move(key), std::move(st));
  }
  for (CertRow& row : rows) row.dehu.reset();
  cert_rows_attach_status(rows, status_map);

  // 4. The metadata as the passes left it (the rows the metadata pass read
  // when no row has changed since, else read again): every row of a
  // fingerprint gets its own copy; and whether the key bundle is in the vault.
  auto metas = sync::local_meta_rows(db, *vault);
  if (!metas) return std::unexpected(InventoryError::db(std::move(metas.error())));
  const MetaMap& meta_map = **metas;
  for (CertRow& row : rows) {
    const auto it = meta_map.find(row.fingerprint);
    if (it != meta_map.end())
      row.meta = it->second;
    else
      row.meta.reset();
    row.in_vault = vault_reached && vault::vault_bundle_exists(vault->dir, row.fingerprint);
  }

  // 5-6. The vault's certificates that are not on this PC, with the metadata
  // as the store holds it too (an edit made while the pass ran is later than
  // the entry's copy, which the pass then left alone), then the order by expiry.
  std::string upper;
  for (vault::VaultEntry& entry : vault_only) {
    // Every writer upper-cases the fingerprint: the copy is made only for one
    // that does not.
    const bool folded = std::ranges::none_of(entry.fingerprint, [](char c) { return c >= 'a' && c <= 'z'; });
    if (!folded) upper = util::ascii_uppercase(entry.fingerprint);
    const auto it = meta_map.find(folded ? entry.fingerprint : upper);
    // The later copy: the store's when edited meanwhile, the entry's when its
    // pull could not be stored (the same copy is not copied again).
    if (it != meta_map.end() && !sync::meta_later(entry.meta, it->second) && entry.meta != it->second)
      entry.meta = it->second;
  }
  cert_rows_merge_vault(rows, std::move(vault_only), util::system_time_unix_seconds());
  list.sync = std::move(report);
  return list;
}

std::expected<CertificateList, InventoryError> certificate_inventory(db::Db& db, const vault::OpenVault* vault) {
  return certificate_inventory(db, store::store_backends(), vault);
}

}  // namespace vq::inventory
