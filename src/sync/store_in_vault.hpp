// Putting a certificate of this PC into the open vault, so that every PC of
// the office can install it: its PKCS#12 export under a fresh password becomes
// the key bundle, and its metadata (the later of the local and the vault copy)
// goes into the metadata entry with a snapshot of the certificate's facts.
#pragma once

#include <expected>

#include "store/store.hpp"
#include "sync/error.hpp"
#include "vault/entries.hpp"
#include "x509/certificate.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct OpenVault;
}

namespace vq::sync {

// The caller holds the vault lock. Returns the entry written (fingerprint
// upper-cased). When this PC has no metadata row but the vault has an entry,
// the vault's metadata is adopted with its own time stamp and author; a fresh
// row is made only when neither exists. A folder that holds another vault
// than the one unlocked gets nothing: the error's text is kOtherVaultText.
std::expected<vault::VaultEntry, SyncError> store_cert_in_vault(db::Db& db, const vault::OpenVault& vault,
                                                                const x509::CertInfo& info);
// The same with the given stores in place of this PC's two.
std::expected<vault::VaultEntry, SyncError> store_cert_in_vault(db::Db& db, const vault::OpenVault& vault,
                                                                const x509::CertInfo& info,
                                                                const store::StoreBackends& backends);

}  // namespace vq::sync
