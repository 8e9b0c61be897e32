#include "sync/meta_sync.hpp"

#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db/table_changes.hpp"
#include "platform/files.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"

namespace vq::sync {

namespace {

// A record as cert_meta_put stores it and the database gives it back.
db::CertMeta as_stored(const db::CertMeta& meta) {
  db::CertMeta m = meta;
  m.fingerprint = util::ascii_uppercase(m.fingerprint);
  m.tags = db::tags_normalize(db::tags_split(db::tags_join(m.tags)));
  return m;
}

// Names each entry that cannot be read: shown as last read whole when this
// PC read it before, else left out of the list.
void note_unread_entries(const vault::ReadableEntries& readable, SyncReport& report) {
  std::unordered_set<std::string> shown_as_before;
  for (const vault::VaultEntry& entry : readable.earlier)
    shown_as_before.insert(util::ascii_uppercase(entry.fingerprint));
  for (const vault::UnreadEntry& unread : readable.unread) {
    const bool shown = shown_as_before.contains(unread.fingerprint);
    report.note_unread(std::string(shown ? kEntryShownAsBeforeText : kEntryLeftOutText) + unread.text());
  }
}

// The certificates whose entry does not read now (damaged, or still being
// written) stay listed as last read whole; nothing is pulled from or pushed
// into such an entry.
void keep_earlier_versions(std::vector<vault::VaultEntry>& earlier, const std::unordered_set<std::string>& on_this_pc,
                           std::vector<vault::VaultEntry>& vault_only, SyncReport& report) {
  for (vault::VaultEntry& entry : earlier) {
    if (on_this_pc.contains(util::ascii_uppercase(entry.fingerprint))) {
      ++report.linked;
      continue;
    }
    vault_only.push_back(std::move(entry));
  }
}

// Writes this PC's row into the entry; when the row was edited while the
// file was written, the later row is written again (a few times at most; a
// row edited on and on goes with the next pass), so the entry is never left
// older than what the store held at the write. The entry is only ever
// replaced, never created: false when it was removed since it was read
// (another PC's removal stands; the next pass no longer lists it).
std::expected<bool, vault::VaultError> push_row(db::Db& db, const vault::VaultWrite& to, vault::VaultEntry& entry,
                                                db::CertMeta row, platform::FolderFlushes& batch) {
  constexpr int kPushRounds = 4;
  for (int round = 1;; ++round) {
    entry.meta = std::move(row);
    auto w = vault::update_meta_entry(to, entry, &batch);
    if (!w || !*w) return w;
    auto now = db::cert_meta_get(db, entry.meta.fingerprint);
    if (round == kPushRounds || !now || !*now || !meta_later(**now, entry.meta)) return true;
    row = std::move(**now);
  }
}

// The one pass over the entries, with the rows it pulls kept until the end.
struct Pulls {
  // Pulled rows: written in one transaction when the pass ends, also when a
  // failure ends it early. Each replaces the local row only when it is still
  // later than that row as it stands then: an edit made on this PC while the
  // pass ran is never replaced by the vault's earlier copy (the next pass
  // pushes it). A fingerprint listed again meets its pending row as the local
  // one.
  std::vector<db::CertMeta> rows;
  std::unordered_map<std::string, std::size_t> pending;

  void add(db::CertMeta row) {
    if (const auto p = pending.find(row.fingerprint); p != pending.end()) {
      rows[p->second] = std::move(row);
      return;
    }
    pending.emplace(row.fingerprint, rows.size());
    rows.push_back(std::move(row));
  }
  // Rows that cannot be stored (the local disk full) are named in the report:
  // this PC keeps its rows as they were, the list still shows the vault's
  // copies, and the next pass pulls them again.
  void write(db::Db& db, SyncReport& report) const {
    auto written = db::cert_meta_put_if_later(db, rows, &meta_later);
    if (!written) {
      report.note_unread(std::string(kPullsNotStoredText) + written.error().display());
      return;
    }
    report.pulled = static_cast<std::uint64_t>(*written);
  }
};

// This PC's row of a certificate as the pass sees it: a pending pull, else
// the row as read before the pass.
const db::CertMeta* row_seen(const Pulls& pulls, const LocalMetaRows& local_rows, const std::string& fp) {
  if (const auto p = pulls.pending.find(fp); p != pulls.pending.end()) return &pulls.rows[p->second];
  const auto it = local_rows.find(fp);
  return it == local_rows.end() ? nullptr : &it->second;
}

// An entry stamped past the latest date the program writes is refused
// (named in the report already) and carries no time to compare: this PC's
// row of that certificate is the later one. The entry takes it, the refused
// file going to the history first, so that an edit made here is shown here
// and reaches the other PCs. Each entry so mended joins `entries`.
void mend_entries_past_latest(db::Db& db, const vault::VaultWrite& to, const std::vector<vault::UnreadEntry>& unread,
                              const Pulls& pulls, const LocalMetaRows& local_rows,
                              std::vector<vault::VaultEntry>& entries, platform::FolderFlushes& batch,
                              SyncReport& report) {
  const vault::OpenVault& vault = to.vault();
  for (const vault::UnreadEntry& refused_entry : unread) {
    const db::CertMeta* local = row_seen(pulls, local_rows, refused_entry.fingerprint);
    if (!local) continue;
    auto refused = vault::read_meta_entry_past_latest(vault, refused_entry.fingerprint);
    if (!refused) continue;
    auto w = push_row(db, to, *refused, *local, batch);
    if (!w) {
      report.note_failure(w.error().display());
    } else if (*w) {
      ++report.pushed;
      entries.push_back(std::move(*refused));
    }
  }
}

}  // namespace

bool meta_later(const db::CertMeta& a, const db::CertMeta& b) {
  // Most pairs differ in time or are the same copy: no stored forms needed.
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  if (!db::cert_meta_version_greater(a, b) && !db::cert_meta_version_greater(b, a)) return false;
  return db::cert_meta_version_greater(as_stored(a), as_stored(b));
}

db::DbResult<std::shared_ptr<const LocalMetaRows>> local_meta_rows(db::Db& db, const vault::OpenVault& vault) {
  // The level before the read: a row written between the two moves the
  // table past it, so the rows are never taken for newer than they are.
  auto level = db::table_changes(db, db::ChangedTable::CertMeta);
  if (!level) return std::unexpected(std::move(level.error()));
  vault::LocalMetaMemo& memo = *vault.local_meta;
  {
    const std::lock_guard lock(memo.mutex);
    if (memo.rows && memo.level == *level) return memo.rows;
  }
  auto stored = db::cert_meta_select_by_fingerprint(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto rows = std::make_shared<const LocalMetaRows>(std::move(*stored));
  const std::lock_guard lock(memo.mutex);
  memo.level = *level;
  memo.rows = rows;
  return rows;
}

std::expected<MetaSyncResult, SyncError> vault_meta_sync(db::Db& db, const vault::OpenVault& vault,
                                                         const std::vector<std::string>& fingerprints) {
  MetaSyncResult result;
  result.report.synced_at = util::system_time_unix_seconds();
  // Nothing is read into this PC's rows or pushed when the folder holds
  // another vault than the one unlocked (a share swapped meanwhile).
  auto same = vault::vault_identity_check(vault);
  if (!same) return std::unexpected(sync_error(std::move(same.error())));

  // An entry that cannot be read (damaged, half synced, from another vault)
  // is named in the report and left as it is; the others go on.
  auto readable = vault::list_readable_vault_entries(vault);
  if (!readable) return std::unexpected(sync_error(std::move(readable.error())));
  note_unread_entries(*readable, result.report);
  std::vector<vault::VaultEntry>& entries = readable->entries;

  // Matching ignores ASCII case: fold the given fingerprints once, so each
  // entry costs one hash lookup instead of a scan of the list.
  std::unordered_set<std::string> on_this_pc;
  on_this_pc.reserve(fingerprints.size());
  for (const auto& fp : fingerprints) on_this_pc.insert(util::ascii_uppercase(fp));

  // Pushed entries: each file flushed before its rename, the folder once at the end.
  platform::FolderFlushes batch;
  Pulls pulls;
  // This PC's rows as they stand before the pass: a row edited after this
  // read is later than the copy the pass compares, so a push re-reads it
  // after its write and a pull is compared again inside its transaction (the
  // next pass pushes an edit that neither saw).
  auto stored = local_meta_rows(db, vault);
  if (!stored) return std::unexpected(sync_error(std::move(stored.error())));
  const LocalMetaRows& local_rows = **stored;
  mend_entries_past_latest(db, *same, readable->unread, pulls, local_rows, entries, batch, result.report);
  // The entries not on this PC are kept where they are read, moved up over
  // the others: the list takes them without another copy of them all.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    vault::VaultEntry& entry = entries[at];
    const std::string fp = util::ascii_uppercase(entry.fingerprint);
    // An entry under a name that is no certificate's fingerprint is foreign:
    // it must not become a row of this PC's store.
    if (!vault::fingerprint_is_sha256_hex(fp)) continue;
    const bool linked = on_this_pc.contains(fp);
    if (linked) ++result.report.linked;

    const db::CertMeta* local = row_seen(pulls, local_rows, fp);
    if (local && meta_later(*local, entry.meta)) {
      // This PC is later: the entry takes the local row whole. A failed write
      // is reported and the pass goes on; the local row stays later than the
      // entry, so the next pass tries again.
      auto w = push_row(db, *same, entry, *local, batch);
      if (!w) {
        result.report.note_failure(w.error().display());
      } else if (*w) {
        ++result.report.pushed;
      } else {
        // Removed from the vault meanwhile: no longer one of its certificates.
        if (linked) --result.report.linked;
        continue;
      }
    } else if (!local || meta_later(entry.meta, *local)) {
      // The vault is later, or this PC has no row: take the vault's copy with
      // its own time stamp and author.
      db::CertMeta pulled = entry.meta;
      pulled.fingerprint = fp;
      pulls.add(std::move(pulled));
    }

    if (!linked) {
      if (kept != at) entries[kept] = std::move(entry);
      ++kept;
    }
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  keep_earlier_versions(readable->earlier, on_this_pc, entries, result.report);
  result.vault_only = std::move(entries);
  pulls.write(db, result.report);
  batch.finish();
  result.report.available = result.vault_only.size();
  return result;
}

std::expected<std::size_t, SyncError> vault_meta_push_saved(db::Db& db, const vault::OpenVault& vault,
                                                            const std::vector<std::string>& fingerprints) {
  auto same = vault::vault_identity_check(vault);
  if (!same) return std::unexpected(sync_error(std::move(same.error())));
  // Each entry flushed before its rename, the folder once at the end.
  platform::FolderFlushes batch;
  std::size_t written = 0;
  for (const std::string& fingerprint : fingerprints) {
    auto entry = vault::read_meta_entry(vault, fingerprint);
    // No entry (a certificate of this PC alone), or one that does not read
    // now: the pass names and mends what it can.
    if (!entry) continue;
    auto local = db::cert_meta_get(db, fingerprint);
    if (!local) return std::unexpected(sync_error(std::move(local.error())));
    if (!*local || !meta_later(**local, entry->meta)) continue;
    auto pushed = push_row(db, *same, *entry, std::move(**local), batch);
    if (!pushed) return std::unexpected(sync_error(std::move(pushed.error())));
    if (*pushed) ++written;
  }
  return written;
}

}  // namespace vq::sync
