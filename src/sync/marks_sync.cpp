#include "sync/marks_sync.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db/table_changes.hpp"
#include "sync/shared_list.hpp"
#include "vault/envelope.hpp"
#include "vault/vault.hpp"

namespace vq::sync {

namespace {

// The two marks files differ only in these facts.
struct SeenMarks {
  using Mark = db::DehuSeenMark;
  static constexpr std::string_view file_name = kSeenFileName;
  static constexpr std::string_view label = kSeenLabel;
  static auto upsert(db::Db& db, const std::vector<Mark>& marks) { return db::dehu_seen_upsert(db, marks); }
  static auto list(db::Db& db) { return db::dehu_seen_list(db); }
  static std::string write(const Mark& mark) { return db::dehu_seen_mark_json(mark); }
  static auto keys() { return db::dehu_seen_mark_keys(); }
  static void append(std::string& out, const Mark& mark) { db::dehu_seen_mark_json_append(out, mark); }
  static std::size_t size(const Mark& mark) { return db::dehu_seen_mark_json_size(mark); }
  static bool accept(const Mark&) { return true; }
  static bool later(const Mark& a, const Mark& b) { return db::dehu_seen_later(a, b); }
  static constexpr db::ChangedTable table = db::ChangedTable::DehuSeen;
};

struct DownloadMarks {
  using Mark = db::DownloadMark;
  static constexpr std::string_view file_name = kDownloadsFileName;
  static constexpr std::string_view label = kDownloadsLabel;
  static auto upsert(db::Db& db, const std::vector<Mark>& marks) { return db::dehu_downloads_upsert(db, marks); }
  static auto list(db::Db& db) { return db::dehu_downloads_list(db); }
  static std::string write(const Mark& mark) { return db::download_mark_json(mark); }
  static auto keys() { return db::download_mark_keys(); }
  static void append(std::string& out, const Mark& mark) { db::download_mark_json_append(out, mark); }
  static std::size_t size(const Mark& mark) { return db::download_mark_json_size(mark); }
  static bool accept(const Mark& mark) { return !rel_path_leaves_folder(mark.rel_path); }
  static bool later(const Mark& a, const Mark& b) { return db::download_mark_later(a, b); }
  static constexpr db::ChangedTable table = db::ChangedTable::DehuDownloads;
};

std::atomic<std::uint64_t> files_opened{0};

// Rewrites the file from the table's marks `local` and the records kept from
// it; the memo then stands for the file written, level with the table at
// `level` (read before `local` was listed, so a mark stored later moves the
// table past it).
template <class Kind>
PassResult write_from_table(const vault::VaultWrite& to, std::vector<typename Kind::Mark> local,
                            std::vector<json::Json> kept, std::size_t unread, UnknownByKey unknown,
                            const db::TableChanges& level, SyncReport* failures) {
  // The text is written after room for the envelope's head and sealed where
  // it is: a file of megabytes is held once.
  std::string framed(vault::kEnvelopeHeaderSize, '\0');
  const auto append = [&](std::string& out, const typename Kind::Mark& mark) {
    Kind::append(out, mark);
    with_unknown(out, unknown, mark.identificador);
  };
  append_json_list(framed, local, append, &Kind::size, kept, vault::kTagSize);
  local = {};
  vault::FileDigest digest;
  auto written = vault::shared_file_write_framed(to, Kind::file_name, Kind::label, framed, &digest);
  if (written)
    to.vault().shared_memos[std::string(Kind::file_name)] =
        vault::SharedFileMemo{digest, level, std::move(kept), unread, std::move(unknown)};
  return push_result(std::move(written), failures);
}

template <class Kind>
PassResult marks_pass(db::Db& db, const vault::OpenVault& vault, SyncReport* failures) {
  using Mark = typename Kind::Mark;

  // What this PC knew of the file is dropped first: it comes back only from a
  // pass that ends level with the file.
  auto known = vault.shared_memos.extract(std::string(Kind::file_name));
  auto same = vault::vault_identity_check(vault);
  if (!same) return std::unexpected(sync_error(std::move(same.error())));
  // A file refused unread (past its bound, a link) is named as one that does
  // not decrypt, and left as it is.
  auto envelope = vault::shared_file_read_envelope(vault.dir, Kind::file_name);
  if (!envelope) {
    if (content_unreadable(envelope.error()))
      return unreadable_result(Kind::file_name, std::move(envelope.error()), failures);
    return std::unexpected(sync_error(std::move(envelope.error())));
  }
  auto changes = db::table_changes(db, Kind::table);
  if (!changes) return std::unexpected(sync_error(std::move(changes.error())));

  // The very file this PC merged or wrote last (the same bytes, whatever its
  // size and times say): every mark of it is in the table already. With the
  // table as it was then, nothing is to be done; with marks stored since on
  // this connection alone (and none of another process), the file lacks them.
  std::optional<vault::FileDigest> digest;
  if (*envelope) digest = vault::file_digest(**envelope);
  if (!known.empty() && digest && known.mapped().digest == *digest) {
    vault::SharedFileMemo& memo = known.mapped();
    const db::TableChanges& then = memo.local;
    if (then.db == changes->db && then.data_version == changes->data_version) {
      if (failures && memo.unread) failures->note_unread(shared_records_unread_text(Kind::file_name, memo.unread));
      if (then.rows_changed == changes->rows_changed) {
        vault.shared_memos.insert(std::move(known));
        return {};
      }
      envelope->reset();
      auto local = Kind::list(db);
      if (!local) return std::unexpected(sync_error(std::move(local.error())));
      return write_from_table<Kind>(*same, std::move(*local), std::move(memo.kept), memo.unread,
                                    std::move(memo.unknown), *changes, failures);
    }
  }
  known = {};

  // Each mark read on its own: one that does not read is reported and kept in
  // the file as it is, and costs none of the others.
  SharedRows<Mark> file;
  if (*envelope) {
    files_opened.fetch_add(1, std::memory_order_relaxed);
    auto content = vault::envelope_decrypt(vault.key, Kind::label, vault.org_id(), **envelope);
    envelope->reset();
    if (!content) return unreadable_result(Kind::file_name, std::move(content.error()), failures);
    auto doc = shared_document(*content);
    content = {};
    auto read = doc ? shared_rows_read<Mark>(*doc, Kind::keys()) : std::nullopt;
    if (!read)
      return unreadable_result(Kind::file_name, vault::VaultError::tampered(std::string(Kind::file_name)), failures);
    file = std::move(*read);
    if (failures && !file.unread.empty())
      failures->note_unread(shared_records_unread_text(Kind::file_name, file.unread.size()));
  }
  std::vector<Mark>& file_marks = file.rows;
  const std::size_t unread = file.unread.size();
  UnknownByKey unknown = unknown_by_key(file, [](const Mark& m) -> const std::string& { return m.identificador; });

  // Marks in. Refused marks stay out of the table but still count as present
  // in the file, so they never make this PC rewrite it; when it rewrites the
  // file for another reason, they go back into it as they were. A mark the
  // table holds as it is, or a later one of, is not written again.
  auto stored = Kind::list(db);
  if (!stored) return std::unexpected(sync_error(std::move(stored.error())));
  {
    std::unordered_map<std::string_view, const Mark*> index;
    index.reserve(stored->size());
    for (const Mark& mark : *stored) index.emplace(mark.identificador, &mark);
    std::vector<Mark> incoming;
    for (const Mark& mark : file_marks) {
      if (!Kind::accept(mark)) {
        std::string text = Kind::write(mark);
        with_unknown(text, unknown, mark.identificador);
        file.unread.push_back(json::Json::parse(text));
        continue;
      }
      const auto it = index.find(mark.identificador);
      if (it == index.end() || Kind::later(mark, *it->second)) incoming.push_back(mark);
    }
    stored = {};
    if (auto up = Kind::upsert(db, incoming); !up) return std::unexpected(sync_error(std::move(up.error())));
  }

  auto level = db::table_changes(db, Kind::table);
  if (!level) return std::unexpected(sync_error(std::move(level.error())));
  auto local = Kind::list(db);
  if (!local) return std::unexpected(sync_error(std::move(local.error())));

  const auto key = [](const Mark& m) -> const std::string& { return m.identificador; };
  if (!file_behind(file_marks, *local, key, &Kind::later)) {
    if (digest)
      vault.shared_memos[std::string(Kind::file_name)] =
          vault::SharedFileMemo{*digest, *level, std::move(file.unread), unread, std::move(unknown)};
    return {};
  }
  file_marks = {};
  return write_from_table<Kind>(*same, std::move(*local), std::move(file.unread), unread, std::move(unknown), *level,
                                failures);
}

}  // namespace

bool rel_path_leaves_folder(std::string_view rel_path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel_path.size(); ++i) {
    if (i < rel_path.size() && rel_path[i] == '\0') return true;
    if (i == rel_path.size() || rel_path[i] == '/' || rel_path[i] == '\\') {
      if (rel_path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::uint64_t marks_files_opened() { return files_opened.load(std::memory_order_relaxed); }

PassResult dehu_seen_sync(db::Db& db, const vault::OpenVault& vault, SyncReport* failures) {
  return marks_pass<SeenMarks>(db, vault, failures);
}

PassResult dehu_downloads_sync(db::Db& db, const vault::OpenVault& vault, SyncReport* failures) {
  return marks_pass<DownloadMarks>(db, vault, failures);
}

std::expected<void, std::string> dehu_downloads_sync_locked(db::Db& db, vault::VaultState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.open) return {};
  return sync_result_text(dehu_downloads_sync(db, *state.open));
}

}  // namespace vq::sync
