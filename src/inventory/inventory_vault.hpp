// The certificate list with a vault open: the build of this PC's
// certificates, then the synchronisation of the shared folder (vault
// metadata, seen marks, agency configuration, download marks, in this order),
// the statuses and metadata read again, which certificates have their key
// bundle in the vault, and one row per vault certificate that is not on this
// PC. The periodic certificate list is therefore also the periodic
// synchronisation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "inventory/inventory.hpp"
#include "store/store.hpp"
#include "sync/report.hpp"
#include "util/json.hpp"
#include "vault/entries.hpp"

namespace vq::vault {
struct OpenVault;
}

namespace vq::inventory {

struct CertificateList {
  std::vector<CertRow> rows;
  std::optional<sync::SyncReport> sync;  // present exactly when a vault was given
};

// The start of the report's text when the vault folder cannot be read at all.
inline constexpr std::string_view kVaultOutOfReachText =
    "no se puede acceder ahora a la bóveda de la oficina; se muestran solo los certificados de este equipo";

// With no vault: the build of this PC alone, no synchronisation. With a
// vault (the caller holds the vault lock): the build, then the passes. What
// the passes could not write is noted in the report's errors, what they could
// not read or store in its unread (with unreachable set when the vault folder
// cannot be read at all; this PC's rows then say nothing of the vault: their
// in_vault is false), and the list comes back with everything else: this
// PC's certificates always, the vault's readable entries when the folder can
// be read. Only a
// failure of this PC's own stores or database ends the call without a list;
// what the passes wrote stays written.
std::expected<CertificateList, InventoryError> certificate_inventory(db::Db& db, const vault::OpenVault* vault);
std::expected<CertificateList, InventoryError> certificate_inventory(db::Db& db, const store::StoreBackends& backends,
                                                                     const vault::OpenVault* vault);

// One row per entry, for a certificate known to the vault only (no
// certificate bytes, never on this PC, always in the vault; its facts from
// the entry's snapshot, its days left from `now`), merged with `rows` into
// the order of cert_rows_sort: the same rows in the same order as when they
// are appended in the entries' order and the whole is sorted.
void cert_rows_merge_vault(std::vector<CertRow>& rows, std::vector<vault::VaultEntry>&& entries, std::int64_t now);

}  // namespace vq::inventory
