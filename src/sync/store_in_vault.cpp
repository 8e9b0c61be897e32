#include "sync/store_in_vault.hpp"

#include <optional>

#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "platform/identity.hpp"
#include "store/store.hpp"
#include "sync/meta_sync.hpp"
#include "util/bytes.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "vault/vault.hpp"

namespace vq::sync {

namespace {

// The PKCS#12 export from the first store that knows the certificate.
std::expected<util::Bytes, SyncError> export_from_stores(const store::StoreBackends& backends, const std::string& fp,
                                                         const std::string& password) {
  for (const auto& backend : backends) {
    auto exported = backend->store_export_pfx(fp, password);
    if (exported) return std::move(*exported);
    if (exported.error().is_not_found()) continue;
    return std::unexpected(sync_error(std::move(exported.error())));
  }
  return std::unexpected(sync_error(store::StoreError::not_found(fp)));
}

// The metadata the entry will carry, reconciled between this PC and the
// vault; `kept` takes what a newer version wrote into the vault's entry.
std::expected<db::CertMeta, SyncError> choose_meta(db::Db& db, const vault::OpenVault& vault, const std::string& fp,
                                                   vault::UnknownKeys& kept) {
  auto local = db::cert_meta_get(db, fp);
  if (!local) return std::unexpected(sync_error(std::move(local.error())));

  auto existing = vault::read_meta_entry(vault, fp);
  std::optional<db::CertMeta> vault_meta;
  if (existing) {
    vault_meta = std::move(existing->meta);
    kept = std::move(existing->unknown);
  } else if (existing.error().kind != vault::VaultError::Kind::NotFound) {
    return std::unexpected(sync_error(std::move(existing.error())));
  }

  if (!*local && !vault_meta) {
    // Neither side knows the certificate: a fresh row stamped now, unless the
    // user saved one since the read above (that one goes with the entry).
    auto created = db::cert_meta_insert_if_absent(db, fp, platform::current_user_identity());
    if (!created) return std::unexpected(sync_error(std::move(created.error())));
    return std::move(*created);
  }
  if (vault_meta && (!*local || meta_later(*vault_meta, **local))) {
    // The vault's copy wins (also when this PC has no row yet: a fresh empty
    // row would be newer and blank the office's metadata everywhere); it is
    // stored only when still later than the row as it stands at the write.
    vault_meta->fingerprint = fp;
    auto put = db::cert_meta_put_if_later(db, {*vault_meta}, &meta_later);
    if (!put) return std::unexpected(sync_error(std::move(put.error())));
    if (*put == 1) return std::move(*vault_meta);
  }
  // This PC's row, as it stands now: an edit made meanwhile goes with the entry.
  auto now = db::cert_meta_get(db, fp);
  if (!now) return std::unexpected(sync_error(std::move(now.error())));
  if (!*now) util::fault("metadata row gone");  // rows are never deleted
  return std::move(**now);
}

}  // namespace

std::expected<vault::VaultEntry, SyncError> store_cert_in_vault(db::Db& db, const vault::OpenVault& vault,
                                                                const x509::CertInfo& info) {
  return store_cert_in_vault(db, vault, info, store::store_backends());
}

std::expected<vault::VaultEntry, SyncError> store_cert_in_vault(db::Db& db, const vault::OpenVault& vault,
                                                                const x509::CertInfo& info,
                                                                const store::StoreBackends& backends) {
  // Into the vault that was unlocked only: a share swapped for another
  // office's gets nothing, and the user is told.
  auto same = vault::vault_identity_check(vault);
  if (!same) return std::unexpected(sync_error(std::move(same.error())));
  const std::string fp = util::ascii_uppercase(info.fingerprint);
  std::string password = util::random_hex(24);

  auto p12 = export_from_stores(backends, fp, password);
  if (!p12) {
    util::secure_zero(password);
    return std::unexpected(std::move(p12.error()));
  }

  vault::UnknownKeys kept;
  auto meta = choose_meta(db, vault, fp, kept);
  if (!meta) {
    util::secure_zero(password);
    util::secure_zero(*p12);
    return std::unexpected(std::move(meta.error()));
  }

  // The bundle wipes its texts when it goes out of scope.
  const vault::Pkcs12Bundle bundle(util::base64_encode(*p12), password);
  util::secure_zero(*p12);
  util::secure_zero(password);

  auto bundle_written = vault::write_bundle_entry(*same, fp, bundle);
  if (!bundle_written) return std::unexpected(sync_error(std::move(bundle_written.error())));

  vault::VaultEntry entry{fp, vault::cert_snapshot_of(info), std::move(*meta), std::move(kept)};
  if (auto w = vault::write_meta_entry(*same, entry); !w) return std::unexpected(sync_error(std::move(w.error())));
  return entry;
}

}  // namespace vq::sync
