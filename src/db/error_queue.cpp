/*
 * Stores error reports for later upload and strips paths and tax numbers from those the program
 * writes itself. A report passes the consent test, then scrubbing, then cutting to length, and is
 * inserted under one lock together with the trimming of the waiting queue. An uploader reads with
 * telemetry_errors_pending, which changes nothing, and confirms with telemetry_errors_mark_sent;
 * until then the same rows are returned again. The scrubbers scan left to right, copying bytes
 * until a path or number starts and then writing a placeholder.
 */
#include "db/error_queue.hpp"

#include "db/record_fields.hpp"
#include "db/settings.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// ASCII only, whatever the locale: the bytes of an accented UTF-8 letter do not count, so a number
// right after one is still recognized as a token.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Quotation marks outside ASCII: « » “ ” ‘ ’.
constexpr std::string_view kWideQuotes[] = {"\xC2\xAB",     "\xC2\xBB",     "\xE2\x80\x9C",
                                            "\xE2\x80\x9D", "\xE2\x80\x98", "\xE2\x80\x99"};
constexpr std::string_view kOpeningWideQuotes[] = {"\xC2\xAB", "\xE2\x80\x9C", "\xE2\x80\x98"};

// The length of a character at i that ends a path, or 0.
std::size_t path_stop(std::string_view s, std::size_t i) {
  // Unsigned on purpose: where char is signed, the bytes of accented letters would be negative,
  // pass as control characters and end a path in the middle of a folder name.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (std::string_view("\"'`<>|:").find(static_cast<char>(c)) != std::string_view::npos) return 1;
  for (const auto q : kWideQuotes) {
    if (s.substr(i).starts_with(q)) return q.size();
  }
  return 0;
}

// Keeps a slash inside a word from starting a path: in "and/or" the character before it is "d", so
// the text stays.
bool path_may_start_after(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  if (std::string_view(" \t\r\n\"'`([{<=,;:|>").find(s[i - 1]) != std::string_view::npos) return true;
  for (const auto q : kOpeningWideQuotes) {
    if (s.substr(0, i).ends_with(q)) return true;
  }
  return false;
}

// The length of the path's first part at i (the part that the stop rule does
// not apply to), or 0 when no path starts there.
std::size_t path_head(std::string_view s, std::size_t i) {
  const std::string_view rest = s.substr(i);
  auto body_char = [&](std::size_t at) {
    return at < s.size() && s[at] != ' ' && s[at] != '/' && s[at] != '\\' && path_stop(s, at) == 0;
  };
  if (util::ascii_starts_with_ignore_case(rest, "file://")) return 7;
  if (rest.starts_with("~/")) return 2;
  if (rest.starts_with("\\\\") && body_char(i + 2)) return 2;
  if (rest.size() >= 3 && ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/')) {
    return 3;
  }
  if (rest.starts_with('/') && body_char(i + 1)) return 1;
  return 0;
}

std::string scrub_paths(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t head = path_may_start_after(s, i) ? path_head(s, i) : 0;
    if (head == 0) {
      out += s[i++];
      continue;
    }
    // Inside brackets the path ends at the bracket that closes them; brackets
    // opened within the path (a holder's folder "NOMBRE (NIF)") nest.
    const char opener = i > 0 ? s[i - 1] : '\0';
    const char closer = opener == '(' ? ')' : opener == '[' ? ']' : opener == '{' ? '}' : '\0';
    int depth = 0;
    std::size_t end = i + head;
    while (end < s.size() && path_stop(s, end) == 0) {
      if (closer != '\0' && s[end] == opener) ++depth;
      // For "(/a (b)/c) x" the inner "(" raises depth to 1 and its ")" lowers it to 0, so the scan
      // goes on; the next ")" finds depth 0 and ends the path, giving "(<ruta>) x".
      if (closer != '\0' && s[end] == closer && depth-- == 0) break;
      ++end;
    }
    while (end > i + head && std::string_view(" \t.,").find(s[end - 1]) != std::string_view::npos) --end;
    out += "<ruta>";
    // The stop character and the trimmed end are left for the next rounds to copy. As end is at
    // least i + head, the loop always advances.
    i = end;
  }
  return out;
}

// The length of a NIF, NIE or CIF shaped token at i, or 0.
std::size_t nif_length(std::string_view s, std::size_t i) {
  auto digits = [&](std::size_t from, std::size_t n) {
    // The bounds test lets callers ask past the end of the text, as happens near its last
    // characters.
    if (from + n > s.size()) return false;
    for (std::size_t k = from; k < from + n; ++k) {
      if (!ascii_digit(s[k])) return false;
    }
    return true;
  };
  auto ends_at = [&](std::size_t end) { return end == s.size() || !ascii_alnum(s[end]); };
  // digits from `from`, then an optional '-' and a letter
  auto with_letter = [&](std::size_t from, std::size_t n) -> std::size_t {
    if (!digits(from, n)) return 0;
    std::size_t at = from + n;
    if (at < s.size() && s[at] == '-') ++at;
    // The length counts from i, not from `from`, so the leading letter of a NIE is included:
    // "12345678-Z" and "X1234567-L" both give 10.
    if (at < s.size() && ascii_letter(s[at]) && ends_at(at + 1)) return at + 1 - i;
    return 0;
  };
  if (const std::size_t n = with_letter(i, 8)) return n;
  const char first = util::ascii_upper(s[i]);
  if (first == 'X' || first == 'Y' || first == 'Z') {
    if (const std::size_t n = with_letter(i + 1, 7)) return n;
  }
  // The letters X, Y and Z are not in this list, so a token that failed as a NIE is not tried as a
  // CIF. "B12345678" gives 9; with one more digit ends_at refuses it.
  if (std::string_view("ABCDEFGHJNPQRSUVW").find(first) != std::string_view::npos && digits(i + 1, 7) &&
      i + 8 < s.size()) {
    const char last = util::ascii_upper(s[i + 8]);
    if ((ascii_digit(last) || (last >= 'A' && last <= 'J')) && ends_at(i + 9)) return 9;
  }
  return 0;
}

std::string scrub_nifs(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A token must not begin inside a longer run: "912345678Z" stays whole, although its last nine
    // characters have the shape of a NIF.
    const std::size_t n = (i == 0 || !ascii_alnum(s[i - 1])) ? nif_length(s, i) : 0;
    if (n == 0) {
      out += s[i++];
      continue;
    }
    out += "<nif>";
    i += n;
  }
  return out;
}

}  // namespace

// Paths go first. With numbers first, "/c/A (12345678Z)/x" would become "/c/A (<nif>)/x", the path
// would stop at "<", and ")/x" would be left in the text.
std::string telemetry_report_scrub(std::string_view text) { return scrub_nifs(scrub_paths(text)); }

void telemetry_error_record(Db& db, std::string_view kind, std::string_view message, std::string_view context,
                            std::string_view user_note) {
  // Consent is decided before the lock is taken for the insert: loading the
  // settings takes the same lock, which is not re-entrant. Only the document
  // matters here, so the credential storage is not asked for the token.
  if (auto settings = settings_load_document(db)) {
    // A note means the user chose to send this report, so it passes even with telemetry off.
    if (user_note.empty() && !settings->telemetry_enabled) return;
  }
  const bool as_written = kind == kUserReportKind;
  // Scrubbing comes before cutting, because a cut could split a number or shorten it to a shape
  // that nif_length no longer recognizes.
  const std::string m =
      util::text_truncate_chars(as_written ? message : telemetry_report_scrub(message), kReportMessageMaxChars);
  const std::string c =
      util::text_truncate_chars(as_written ? context : telemetry_report_scrub(context), kReportContextMaxChars);
  auto conn = db.lock();
  const std::string n = util::text_truncate_chars(user_note, kReportNoteMaxChars);
  auto inserted =
      conn->execute("INSERT INTO telemetry_errors (ts, kind, message, context, user_note) VALUES (?1, ?2, ?3, ?4, ?5)",
                    {unix_now(), kind, m, c, n});
  // Without a new row the queue has not grown, so trimming is skipped. The trim keeps the 200
  // highest ids among unsent rows and leaves sent ones alone; its own failure is ignored.
  if (!inserted) return;
  (void)conn->execute(
      "DELETE FROM telemetry_errors WHERE sent = 0 AND id NOT IN "
      "(SELECT id FROM telemetry_errors WHERE sent = 0 ORDER BY id DESC LIMIT 200)");
}

namespace {

// A stored report's columns, in the order they are read.
constexpr auto kReportFields = std::tuple{
    fields::required("id", &TelemetryErrorRow::id),
    fields::required("ts", &TelemetryErrorRow::ts),
    fields::required("kind", &TelemetryErrorRow::kind),
    fields::required("message", &TelemetryErrorRow::message),
    fields::required("context", &TelemetryErrorRow::context),
    fields::required("user_note", &TelemetryErrorRow::user_note),
};

}  // namespace

// Reads by the same field table that builds the SELECT list in telemetry_errors_pending, so the
// column order cannot drift between them.
DbResult<TelemetryErrorRow> telemetry_error_row_read(const Row& row) {
  return fields::row_read<TelemetryErrorRow>(row, kReportFields);
}

DbResult<std::vector<TelemetryErrorRow>> telemetry_errors_pending(Db& db, std::int64_t limit) {
  static const std::string kPending =
      "SELECT " + fields::column_list(kReportFields) + " FROM telemetry_errors WHERE sent = 0 ORDER BY id LIMIT ?1";
  auto conn = db.lock();
  return conn->query_rows(kPending, {limit}, telemetry_error_row_read);
}

// An id without a row updates nothing and is no error, and an empty list still clears old rows.
DbResult<void> telemetry_errors_mark_sent(Db& db, std::span<const std::int64_t> ids) {
  return db.transaction([&](Connection& c) -> DbResult<void> {
    for (const std::int64_t id : ids) {
      if (auto r = c.execute("UPDATE telemetry_errors SET sent = 1 WHERE id = ?1", {id}); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    // Age is taken from ts, the time of recording, not of upload: a report that waited longer than
    // the limit is deleted in the same call that marks it sent. Unsent rows stay, however old.
    if (auto r = c.execute("DELETE FROM telemetry_errors WHERE sent = 1 AND ts < ?1",
                           {unix_now() - kSentReportsKeepSeconds});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return {};
  });
}

}  // namespace vq::db
