// The vault metadata pass: for every certificate of the vault, the copy of
// its metadata in the vault entry and the local cert_meta row are compared by
// time stamp and the strictly newer one is copied over the older one (equal
// times write nothing). It also tells which vault certificates are on this PC.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "sync/error.hpp"
#include "sync/report.hpp"
#include "vault/entries.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct OpenVault;
}

namespace vq::sync {

struct MetaSyncResult {
  SyncReport report;
  // The entries whose certificate is not among the given fingerprints, in the
  // vault's listing order, as they stand after the pass.
  std::vector<vault::VaultEntry> vault_only;
};

// `fingerprints` are those of the certificates on this PC (any case,
// duplicates allowed, may be empty). The caller holds the vault lock. The
// first failure ends the pass; what was written before it stays written.
std::expected<MetaSyncResult, SyncError> vault_meta_sync(db::Db& db, const vault::OpenVault& vault,
                                                            const std::vector<std::string>& fingerprints);

}  // namespace vq::sync
