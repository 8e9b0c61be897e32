// The vault metadata pass: for every certificate of the vault, the copy of
// its metadata in the vault entry and the local cert_meta row are compared
// (meta_later) and the later one is copied over the other (equal copies write
// nothing). It also tells which vault certificates are on this PC.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/cert_meta.hpp"
#include "db/table_changes.hpp"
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

// The report's texts for an entry that cannot be read and for pulled rows
// that cannot be stored, each followed by the error's text.
inline constexpr std::string_view kEntryLeftOutText = "se ha dejado fuera de la lista un certificado de la bóveda: ";
// The same for a certificate that this PC read whole before: the list shows
// it as it was then.
inline constexpr std::string_view kEntryShownAsBeforeText =
    "un certificado de la bóveda se muestra como se leyó la última vez: ";
inline constexpr std::string_view kPullsNotStoredText =
    "los cambios recibidos de la bóveda no se han podido guardar en este equipo (se reintentará): ";

struct MetaSyncResult {
  SyncReport report;
  // The entries whose certificate is not among the given fingerprints, in the
  // vault's listing order, as they stand after the pass.
  std::vector<vault::VaultEntry> vault_only;
};

using LocalMetaRows = std::unordered_map<std::string, db::CertMeta>;

// This PC's metadata rows keyed by fingerprint, as the table holds them now.
// They are read again only when table_changes has moved since the last read
// (a row written by this process or any other); else the open vault's copy
// of the last read is given, which nothing changes. The caller holds the
// vault lock.
db::DbResult<std::shared_ptr<const LocalMetaRows>> local_meta_rows(db::Db& db, const vault::OpenVault& vault);

// True when `a` is the later of two copies of one certificate's metadata:
// the later updated_at; at equal times the greater updated_by, then the
// greater content field by field in the order of the record's field table
// (db::cert_meta_version_greater; texts byte for byte, lists element by
// element), both compared as the database stores them. Every PC breaks a tie of time stamps the same way; equal
// copies are never later than each other.
bool meta_later(const db::CertMeta& a, const db::CertMeta& b);

// `fingerprints` are those of the certificates on this PC (any case,
// duplicates allowed, may be empty). The caller holds the vault lock. A failed
// write of an entry is noted in the report's errors and the pass goes on; an
// entry that cannot be read and pulled rows that cannot be stored are noted
// in its unread, and the pass goes on without them. A folder that
// cannot be read, one that holds another vault than the one unlocked
// (vault_identity_check, before anything is read) and a failed read of the
// local store end the pass, and what was written before stays written.
std::expected<MetaSyncResult, SyncError> vault_meta_sync(db::Db& db, const vault::OpenVault& vault,
                                                         const std::vector<std::string>& fingerprints);

// After edits of certificates' metadata saved on this PC while the vault is
// open: each entry, when the vault has one that reads, takes this PC's row
// when that is the later copy, as a pass would push it, so that the edits
// are in the shared folder once the save is answered. Nothing is created (a
// certificate of this PC alone stays so). The number of entries written; the
// first failure ends it, what was written before staying written. The
// caller holds the vault lock; a folder that holds another vault
// (vault_identity_check) is not written.
std::expected<std::size_t, SyncError> vault_meta_push_saved(db::Db& db, const vault::OpenVault& vault,
                                                            const std::vector<std::string>& fingerprints);

}  // namespace vq::sync
