// Download marks (table dehu_downloads): which delivered document was saved,
// for which holder, where relative to the documents folder, when and by whom.
// One row per item holding the latest download (the later mark wins);
// rows are never deleted. Also the path checks around saved documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace vq::db {

struct DownloadMark {
  std::string identificador;  // the key
  std::string nif;
  std::string rel_path;  // relative to the documents folder, or a full path outside it
  std::int64_t at = 0;
  std::string by;

  bool operator==(const DownloadMark&) const = default;
};

// The keys of the JSON form of a download mark, in its order.
std::span<const std::string_view> download_mark_keys();
json::Json download_mark_to_json(const DownloadMark& mark);
// The compact writing of download_mark_to_json, written straight from the
// mark (a file of many marks is written without a tree per mark).
std::string download_mark_json(const DownloadMark& mark);
void download_mark_json_append(std::string& out, const DownloadMark& mark);
// The bytes download_mark_json_append adds with the stamp counted at its
// longest: at least as many when no text of the mark needs an escape.
std::size_t download_mark_json_size(const DownloadMark& mark);

// ------------------------------------------------------------ database

// Every mark, in the table's own order.
DbResult<std::vector<DownloadMark>> dehu_downloads_list(Db& db);
// Maps a row of identificador, nif, rel_path, at, by.
DbResult<DownloadMark> dehu_download_row_read(const Row& row);
// True when `a` is the later of two marks of one item: the later at; at equal
// times the greater by, then the greater nif, then the greater rel_path (texts
// byte for byte). Every PC breaks a tie of time stamps the same way; equal
// marks are never later than each other.
bool download_mark_later(const DownloadMark& a, const DownloadMark& b);
// Stores the marks in one transaction; a stored mark is replaced only by a
// later one (download_mark_later, the same order in SQL). Returns the number
// of rows inserted or changed.
DbResult<std::int64_t> dehu_downloads_upsert(Db& db, const std::vector<DownloadMark>& marks);

// The SELECT of every column of table dehu_downloads, as dehu_download_row_read reads them.
extern const std::string kDehuDownloadsSelect;

// True when one of the recorded document paths lies directly in `folder`.
// Paths are compared component by component as POSIX paths: "/" separates,
// repeated and trailing separators and "." components (except a leading one
// of a relative path) are ignored, ".." is compared literally and never
// resolved, and nothing is looked up on disk. Empty recorded paths are
// skipped; a path that is only a root has no folder, and an absent folder
// equals only another absent one.
bool saved_file_parent_match(const std::optional<std::string>& folder, const std::vector<std::string>& recorded);

// The folder of a path (the path without its last component), or none for an
// empty path or a bare root.
std::optional<std::string> path_parent_folder(std::string_view path);

// Where a mark's path lies inside the documents folder, read as text only.
// Both "/" and "\" separate components (marks may come from Windows PCs). A
// relative path is joined to the folder; a full path is taken only when it
// lies under the folder (compared component by component). None for anything
// that could leave the folder or name something else: an empty or ".."
// component, a drive or stream prefix (":"), a NUL character, a path that
// starts with "\", a full path outside the folder, or a path with no file
// name. "." components are left out.
std::optional<std::filesystem::path> download_mark_path(const std::filesystem::path& documents_folder,
                                                        std::string_view rel_path);

// download_mark_path, then checked on disk: every component below the folder
// is reached without following a symbolic link, the inner ones are folders
// and the last one is a regular file. None otherwise.
std::optional<std::filesystem::path> download_mark_resolve(const std::filesystem::path& documents_folder,
                                                           std::string_view rel_path);

}  // namespace vq::db

namespace vq::json {
// Every key required.
template <>
struct JsonRead<vq::db::DownloadMark> {
  static Read<vq::db::DownloadMark> read(const Json& v);
};
}  // namespace vq::json
