/*
 * Stores one download mark per item, converts marks to and from JSON, and works out which file on
 * disk a mark or a recorded path refers to. One field list feeds the SQL columns, the row reader
 * and the JSON forms, so a change to it alters all of them together. The rule for which mark wins
 * exists twice, in download_mark_later and in the WHERE of the upsert, and both must change
 * together. There are two path splitters: path_parts is lenient and serves comparisons, while
 * mark_components is strict and guards what may be joined to the documents folder.
 */
#include "db/dehu_downloads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "db/prepared_write.hpp"
#include "db/record_fields.hpp"
#include "util/datetime.hpp"

namespace vq::db {

namespace {

// A mark's fields: the keys of its JSON form, in order, and the columns of
// table dehu_downloads.
constexpr auto kDownloadMarkFields = std::tuple{
    fields::required("identificador", &DownloadMark::identificador),
    fields::required("nif", &DownloadMark::nif),
    fields::required("rel_path", &DownloadMark::rel_path),
    fields::required("at", &DownloadMark::at),
    fields::required("by", &DownloadMark::by),
};

}  // namespace

// Outside the unnamed namespace because other sources read it too; the column order must stay that
// of dehu_download_row_read.
const std::string kDehuDownloadsSelect = "SELECT " + fields::column_list(kDownloadMarkFields) + " FROM dehu_downloads";

namespace {

// The components are views into the text that was split, so a PathParts must not outlive it.
// Equality includes the absolute flag: "/a" and "a" differ.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> components;
  bool operator==(const PathParts&) const = default;
};

// For example "/a//b/./c/" gives absolute with a, b, c; "./a" keeps its leading "." and gives ".",
// "a"; "/" and an empty path give no components and differ only in the flag.
PathParts path_parts(std::string_view path) {
  PathParts p;
  p.absolute = !path.empty() && path.front() == '/';
  std::size_t pos = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view c = path.substr(pos, end - pos);
    // "." counts only as the first component of a relative path.
    if (!c.empty() && (c != "." || (index == 0 && !p.absolute))) p.components.push_back(c);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return p;
}

// A bare file name such as "x.pdf" does have a parent: a relative one with no components, which is
// not the same as none.
std::optional<PathParts> parent_parts(std::string_view path) {
  PathParts p = path_parts(path);
  if (p.components.empty()) return std::nullopt;
  p.components.pop_back();
  return p;
}

// The root comes out as "/" and a relative path with no components as an empty text. Separators go
// only between components, so the root's own "/" is not doubled.
std::string parts_text(const PathParts& p) {
  std::string out = p.absolute ? "/" : "";
  for (std::size_t i = 0; i < p.components.size(); ++i) {
    if (i) out.push_back('/');
    out += p.components[i];
  }
  return out;
}

}  // namespace

std::span<const std::string_view> download_mark_keys() {
  // Static, because the returned span points into this array after the call ends.
  static constexpr auto keys = fields::keys(kDownloadMarkFields);
  return keys;
}

json::Json download_mark_to_json(const DownloadMark& m) { return fields::to_json(m, kDownloadMarkFields); }

void download_mark_json_append(std::string& out, const DownloadMark& m) {
  fields::append_compact(out, m, kDownloadMarkFields);
}

std::size_t download_mark_json_size(const DownloadMark& m) { return fields::compact_size(m, kDownloadMarkFields); }

std::string download_mark_json(const DownloadMark& mark) { return fields::compact_json(mark, kDownloadMarkFields); }

std::optional<std::string> path_parent_folder(std::string_view path) {
  const auto p = parent_parts(path);
  if (!p) return std::nullopt;
  return parts_text(*p);
}

// With folder "/docs/a/", a recorded "/docs//a/x.pdf" matches but "/docs/a/b/x.pdf" does not, as
// its parent has one component more. The optionals are compared whole, so a recorded "/" has no
// parent and matches an absent folder.
bool saved_file_parent_match(const std::optional<std::string>& folder, const std::vector<std::string>& recorded) {
  std::optional<PathParts> wanted;
  if (folder) wanted = path_parts(*folder);
  for (const auto& path : recorded) {
    if (path.empty()) continue;
    if (parent_parts(path) == wanted) return true;
  }
  return false;
}

namespace {

// The components of a mark's path below the documents folder, or none.
std::optional<std::vector<std::string>> mark_components(const std::filesystem::path& documents_folder,
                                                        std::string_view rel_path) {
  // A NUL would end the name early in C calls such as lstat, so the file checked would not be the
  // one named.
  if (rel_path.empty() || rel_path.find('\0') != std::string_view::npos) return std::nullopt;
  if (rel_path.front() == '\\') return std::nullopt;
  const bool full = rel_path.front() == '/';
  if (full) rel_path.remove_prefix(1);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = rel_path.find_first_of("/\\", pos);
    const std::size_t end = sep == std::string_view::npos ? rel_path.size() : sep;
    const std::string_view c = rel_path.substr(pos, end - pos);
    // Stricter than path_parts: a doubled or trailing separator, as in "a//b" or "a/", refuses the
    // path instead of being skipped.
    if (c.empty() || c == "..") return std::nullopt;
    // A drive ("C:") or an alternate data stream has no place here.
    if (c.find(':') != std::string_view::npos) return std::nullopt;
    if (c != ".") parts.emplace_back(c);
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  if (full) {
    // Only under the documents folder, as it is configured.
    if (!documents_folder.is_absolute()) return std::nullopt;
    // Built without "." and empty elements, because parts holds none either and the two are
    // compared one to one.
    std::vector<std::string> base;
    for (const auto& c : documents_folder.relative_path()) {
      const std::string& s = c.native();
      if (!s.empty() && s != ".") base.push_back(s);
    }
    // With the folder /srv/docs, "/srv/docs/a/b.pdf" splits into four parts, the first two match,
    // and a, b.pdf remain. "/srv/docs2/b.pdf" fails because whole components are compared, not a
    // text prefix. A path equal to the folder fails on the size test, as it names no file.
    if (parts.size() <= base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base.size()));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::filesystem::path> download_mark_path(const std::filesystem::path& documents_folder,
                                                        std::string_view rel_path) {
  const auto parts = mark_components(documents_folder, rel_path);
  if (!parts) return std::nullopt;
  std::filesystem::path out = documents_folder;
  // Joined one component at a time; as none contains a separator, none can be an absolute path,
  // which would replace the folder instead of extending it.
  for (const auto& c : *parts) out /= std::filesystem::path(c);
  return out;
}

// Walks down from the documents folder and checks each step before adding the next. The folder
// itself is not checked, so it may be reached through a link.
std::optional<std::filesystem::path> download_mark_resolve(const std::filesystem::path& documents_folder,
                                                           std::string_view rel_path) {
  const auto parts = mark_components(documents_folder, rel_path);
  if (!parts) return std::nullopt;
  std::filesystem::path out = documents_folder;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    out /= std::filesystem::path((*parts)[i]);
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0) return std::nullopt;
    const bool last = i + 1 == parts->size();
    // lstat describes a link itself rather than its target, so a link is neither a regular file
    // nor a directory and fails in both positions.
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return out;
}

}  // namespace vq::db

namespace vq::json {

Read<vq::db::DownloadMark> JsonRead<vq::db::DownloadMark>::read(const Json& v) {
  Fields f(v, "struct DownloadMark");
  auto m = vq::db::fields::read<vq::db::DownloadMark>(f, vq::db::kDownloadMarkFields);
  // Checked only when all fields were read, so an earlier error is not replaced. A mark stamped
  // far in the future would win over every ordinary mark that came after it.
  if (f.ok() && m.at > util::kLatestStamp) f.fail(JsonError{util::stamp_too_late_text("at"), {}, {}});
  if (f.error()) return std::unexpected(*f.error());
  return m;
}

}  // namespace vq::json

namespace vq::db {

DbResult<DownloadMark> dehu_download_row_read(const Row& row) {
  return fields::row_read<DownloadMark>(row, kDownloadMarkFields);
}

DbResult<std::vector<DownloadMark>> dehu_downloads_list(Db& db) {
  auto conn = db.read();
  // Counted first, in the same hold: tens of thousands of marks are read
  // into a list of their size.
  auto count = conn->query_int64("SELECT count(*) FROM dehu_downloads");
  if (!count) return std::unexpected(std::move(count.error()));
  // The lower bound of 0 keeps a negative count from turning into a huge size in the unsigned
  // cast.
  return conn->query_rows(kDehuDownloadsSelect, {}, dehu_download_row_read,
                          static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
}

// The identificador is not compared, so the caller must pass two marks of the same item. At equal
// times a mark by "bea" is later than one by "ana".
bool download_mark_later(const DownloadMark& a, const DownloadMark& b) {
  return std::tie(a.at, a.by, a.nif, a.rel_path) > std::tie(b.at, b.by, b.nif, b.rel_path);
}

// Marks are applied in list order and each row change is counted, so an item named twice can count
// twice: for a new item, stamps 10 then 20 return 2, while 20 then 10 return 1. The stored result
// is the same.
DbResult<std::int64_t> dehu_downloads_upsert(Db& db, const std::vector<DownloadMark>& marks) {
  return db.transaction([&](Connection& c) -> DbResult<std::int64_t> {
    static const std::string upsert =
        "INSERT INTO dehu_downloads (" + fields::column_list(kDownloadMarkFields) + ") VALUES (" +
        fields::placeholders(kDownloadMarkFields) +
        ")\n"
        "             ON CONFLICT(identificador) DO UPDATE SET nif = excluded.nif, rel_path = excluded.rel_path, "
        "at = excluded.at, by = excluded.by\n"
        "             WHERE (excluded.at, excluded.by, excluded.nif, excluded.rel_path)\n"
        "                 > (dehu_downloads.at, dehu_downloads.by, dehu_downloads.nif, dehu_downloads.rel_path)";
    auto stmt = c.prepare(upsert);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::int64_t count = 0;
    for (const auto& m : marks) {
      const fields::Values values(m, kDownloadMarkFields);
      auto n = detail::run_change(*stmt, values.params());
      if (!n) return std::unexpected(std::move(n.error()));
      count += *n;
    }
    return count;
  });
}

}  // namespace vq::db
