#include "db/error_queue.hpp"

#include "db/settings.hpp"
#include "util/text.hpp"

namespace vq::db {

void telemetry_error_record(Db& db, std::string_view kind, std::string_view message, std::string_view context,
                            std::string_view user_note) {
  // Consent is decided before the lock is taken for the insert: loading the
  // settings takes the same lock, which is not re-entrant. Only the document
  // matters here, so the credential storage is not asked for the token.
  if (auto settings = settings_load_document(db)) {
    if (user_note.empty() && !settings->telemetry_enabled) return;
  }
  auto conn = db.lock();
  const std::string m = util::text_truncate_chars(message, kReportMessageMaxChars);
  const std::string c = util::text_truncate_chars(context, kReportContextMaxChars);
  const std::string n = util::text_truncate_chars(user_note, kReportNoteMaxChars);
  auto inserted =
      conn->execute("INSERT INTO telemetry_errors (ts, kind, message, context, user_note) VALUES (?1, ?2, ?3, ?4, ?5)",
                    {unix_now(), kind, m, c, n});
  if (!inserted) return;
  (void)conn->execute(
      "DELETE FROM telemetry_errors WHERE sent = 0 AND id NOT IN "
      "(SELECT id FROM telemetry_errors WHERE sent = 0 ORDER BY id DESC LIMIT 200)");
}

DbResult<TelemetryErrorRow> telemetry_error_row_read(const Row& row) {
  TelemetryErrorRow r;
  auto id = row.get_int64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto ts = row.get_int64(1);
  if (!ts) return std::unexpected(std::move(ts.error()));
  auto kind = row.get_text(2);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto message = row.get_text(3);
  if (!message) return std::unexpected(std::move(message.error()));
  auto context = row.get_text(4);
  if (!context) return std::unexpected(std::move(context.error()));
  auto note = row.get_text(5);
  if (!note) return std::unexpected(std::move(note.error()));
  r.id = *id;
  r.ts = *ts;
  r.kind = std::move(*kind);
  r.message = std::move(*message);
  r.context = std::move(*context);
  r.user_note = std::move(*note);
  return r;
}

DbResult<std::vector<TelemetryErrorRow>> telemetry_errors_pending(Db& db, std::int64_t limit) {
  auto conn = db.lock();
  return conn->query_rows(
      "SELECT id, ts, kind, message, context, user_note FROM telemetry_errors WHERE sent = 0 ORDER BY id LIMIT ?1",
      {limit}, telemetry_error_row_read);
}

DbResult<void> telemetry_errors_mark_sent(Db& db, std::span<const std::int64_t> ids) {
  return db.transaction([&](Connection& c) -> DbResult<void> {
    for (const std::int64_t id : ids) {
      if (auto r = c.execute("UPDATE telemetry_errors SET sent = 1 WHERE id = ?1", {id}); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = c.execute("DELETE FROM telemetry_errors WHERE sent = 1 AND ts < ?1",
                           {unix_now() - kSentReportsKeepSeconds});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return {};
  });
}

}  // namespace vq::db
