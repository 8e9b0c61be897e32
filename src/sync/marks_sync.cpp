#include "sync/marks_sync.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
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
  static bool accept(const Mark&) { return true; }
  static bool later(const Mark& a, const Mark& b) { return db::dehu_seen_later(a, b); }
};

struct DownloadMarks {
  using Mark = db::DownloadMark;
  static constexpr std::string_view file_name = kDownloadsFileName;
  static constexpr std::string_view label = kDownloadsLabel;
  static auto upsert(db::Db& db, const std::vector<Mark>& marks) { return db::dehu_downloads_upsert(db, marks); }
  static auto list(db::Db& db) { return db::dehu_downloads_list(db); }
  static std::string write(const Mark& mark) { return db::download_mark_json(mark); }
  static bool accept(const Mark& mark) { return !rel_path_leaves_folder(mark.rel_path); }
  static bool later(const Mark& a, const Mark& b) { return db::download_mark_later(a, b); }
};

template <class Kind>
PassResult marks_pass(db::Db& db, const vault::OpenVault& vault, SyncReport* failures) {
  using Mark = typename Kind::Mark;

  auto content = vault::shared_file_read(vault.dir, vault.key, vault.org_id(), Kind::file_name, Kind::label);
  if (!content) {
    if (content_unreadable(content.error()))
      return unreadable_result(Kind::file_name, std::move(content.error()), failures);
    return std::unexpected(sync_error(std::move(content.error())));
  }
  // Each mark read on its own: one that does not read is reported and kept in
  // the file as it is, and costs none of the others.
  SharedRows<Mark> file;
  if (*content) {
    auto doc = shared_document(**content);
    content->reset();
    auto read = doc ? shared_rows_read<Mark>(*doc) : std::nullopt;
    if (!read)
      return unreadable_result(Kind::file_name, vault::VaultError::tampered(std::string(Kind::file_name)), failures);
    file = std::move(*read);
    if (failures && !file.unread.empty())
      failures->note_unread(shared_records_unread_text(Kind::file_name, file.unread.size()));
  }
  std::vector<Mark>& file_marks = file.rows;

  // Marks in. Refused marks stay out of the table but still count as present
  // in the file, so they never make this PC rewrite it; when it rewrites the
  // file for another reason, they go back into it as they were.
  std::vector<Mark> incoming;
  incoming.reserve(file_marks.size());
  for (const Mark& mark : file_marks) {
    if (Kind::accept(mark))
      incoming.push_back(mark);
    else
      file.unread.push_back(json::Json::parse(Kind::write(mark)));
  }
  if (auto up = Kind::upsert(db, incoming); !up) return std::unexpected(sync_error(std::move(up.error())));
  incoming = {};

  auto local = Kind::list(db);
  if (!local) return std::unexpected(sync_error(std::move(local.error())));

  const auto key = [](const Mark& m) -> const std::string& { return m.identificador; };
  if (!file_behind(file_marks, *local, key, &Kind::later)) return {};
  file_marks = {};

  const std::string text = write_json_list(
      *local, [](const Mark& m) { return Kind::write(m); }, file.unread);
  auto written = vault::shared_file_write(vault.dir, vault.key, vault.org_id(), Kind::file_name, Kind::label,
                                          util::as_bytes(text));
  return push_result(std::move(written), failures);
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
