/*
 * Turns item and attachment fields into file names and writes the documents to disk. Text is
 * cleaned by file_name_clean, then fit_parts shortens the parts that may shrink to bring the whole
 * name within kFileNameMaxBytes. docs_path_inside accepts a name only as a single component,
 * docs_folder_open creates the folders and returns a descriptor of the last one, and
 * document_file_write works relative to that descriptor. dehu_documents_save runs these steps in
 * that order for a document with its annexes. Errors travel as DocsSaveError, which pairs a path
 * with a system code or a text of its own.
 */
#include "dehu/saved_docs.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>

#include "util/bytes.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

// True for the control characters (below 0x20, 0x7F and 0x80 to 0x9F), for both path separators
// and for the other characters that Windows file names do not allow. They become spaces instead of
// vanishing, so that "A/B" reads "A B" and not "AB".
bool replaced_by_space(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  switch (c) {
    case U'\\':
    case U'/':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Invisible characters that change how a name reads without showing
// themselves: the format characters (Unicode category Cf), among them the
// bidirectional marks, overrides and isolates (U+200E, U+202E, U+2066 …),
// the zero-width ones (U+200B to U+200D, U+2060, U+FEFF) and the soft hyphen.
// "factura<U+202E>fdp.jar" would show as "facturaraj.pdf".
bool invisible_format(char32_t c) { return g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_FORMAT; }

// The extensions of the kinds of document the service hands over, which a
// file manager opens in a viewer or an editor. Any other extension (of a
// program, an installer, a script, a launcher: exe, jar, sh, py, bat, msi,
// js, vbs …) stays in the name followed by kDisarmedSuffix, so that a
// double-click on the saved file never runs it.
constexpr auto kDocumentExtensions = std::to_array<std::string_view>({
    "7z",   "bin", "bmp",  "csig", "csv", "doc",  "docx", "dwg",  "dxf", "eml",  "gif", "gml",  "gz",  "htm", "html",
    "jpeg", "jpg", "json", "kml",  "kmz", "odg",  "odp",  "ods",  "odt", "p7m",  "p7s", "pdf",  "png", "ppt", "pptx",
    "rar",  "rtf", "sig",  "tar",  "tif", "tiff", "txt",  "webp", "xls", "xlsx", "xml", "xsig", "zip",
});
constexpr std::string_view kDisarmedSuffix = "descarga";

// Expects lower case, because the list is compared byte for byte: "pdf" stays "pdf", while "exe"
// becomes "exe.descarga".
std::string disarmed_extension(std::string extension) {
  if (extension.empty()) return extension;
  if (std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), extension) != kDocumentExtensions.end())
    return extension;
  return extension + "." + std::string(kDisarmedSuffix);
}

void strip_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// The longest prefix of valid UTF-8 text of at most `bytes` bytes that ends on
// a character boundary, without trailing full stops or spaces.
std::string cut_to_bytes(std::string_view text, std::size_t bytes) {
  // end advances only over whole characters. Cutting "añb" to 2 bytes gives "a", since ñ would end
  // at byte 3.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    util::utf8_next(text, next);
    if (next > bytes) break;
    pos = next;
    end = pos;
  }
  std::string out(text.substr(0, end));
  strip_trailing_dots_and_spaces(out);
  return out;
}

// Shortens the parts, in order, until `fixed` plus their bytes fit the
// file-name limit.
void fit_parts(std::size_t fixed, std::initializer_list<std::string*> parts) {
  auto total = [&] {
    std::size_t n = fixed;
    for (const std::string* p : parts) n += p->size();
    return n;
  };
  for (std::string* p : parts) {
    // Measured again for each part, because the previous cut may have removed more than was asked:
    // it stops at a character boundary and drops trailing spaces and full stops.
    const std::size_t now = total();
    if (now <= kFileNameMaxBytes) return;
    // With 30 bytes too many and a first part of 20, that part is emptied and the second gives up
    // the remaining 10. The order of the list therefore decides which text is lost first.
    const std::size_t over = now - kFileNameMaxBytes;
    *p = cut_to_bytes(*p, p->size() > over ? p->size() - over : 0);
  }
}

// The pieces of a base name, kept apart so that the issuer and the subject can be shortened before
// base_join puts them together.
struct BaseParts {
  std::string date;
  std::string issuer;
  std::string subject;
  std::string identifier;
};

BaseParts base_parts(const db::Realizada& item) {
  BaseParts b;
  const std::string_view when = item.puesta_disposicion;
  const auto date_char = [](char c) { return (c >= '0' && c <= '9') || c == '-'; };
  // Tests the characters only, not whether they form a real date. A text like yyyy-mm-ddThh:mm
  // keeps its first ten characters; one with slashes, or a shorter one, gives "sin-fecha".
  if (when.size() >= 10 && std::all_of(when.begin(), when.begin() + 10, date_char))
    b.date = std::string(when.substr(0, 10));
  else
    b.date = "sin-fecha";
  b.issuer = file_name_clean(item.emisor, kIssuerMax);
  b.subject = file_name_clean(item.concepto, kSubjectMax);
  b.identifier = file_name_clean(item.identificador, kIdentifierMax);
  return b;
}

// The identifier stands in brackets at the end, so items with the same date, issuer and subject
// still get different names. A change to the separators must be repeated in base_fixed_size.
std::string base_join(const BaseParts& b) {
  return b.date + " " + b.issuer + " - " + b.subject + " [" + b.identifier + "]";
}

// The bytes of the base name that are never shortened: the date, the
// identifier and the separators that base_join puts between the parts.
std::size_t base_fixed_size(const BaseParts& b) {
  // 1 + 3 + 2 + 1, so 7 bytes.
  constexpr std::size_t separators = std::string_view(" ").size() + std::string_view(" - ").size() +
                                     std::string_view(" [").size() + std::string_view("]").size();
  return b.date.size() + b.identifier.size() + separators;
}

// The last component of a name read as a path (\ and / separate); none for an
// empty one or "..".
std::optional<std::string_view> last_component(std::string_view name) {
  const auto cut = name.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

// The name of an annex without folders or extension: "docs/plano.dwg" gives "plano". A leading
// full stop does not start an extension, so ".plano" stays whole, and a name that yields no usable
// component or is not valid UTF-8 becomes "anexo".
std::string annex_stem(std::string_view name) {
  const auto last = last_component(name);
  if (!last || *last == "." || !util::utf8_valid(*last)) return "anexo";
  const auto dot = last->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(*last);
  return std::string(last->substr(0, dot));
}

// err is an errno value. Callers must read errno before any other call that could change it.
DocsSaveError fs_error(const std::filesystem::path& path, int err) {
  return DocsSaveError{path, std::error_code(err, std::generic_category())};
}

// "a/b/" as "a/b", so that it compares as the folder it names.
std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  std::filesystem::path out = p.lexically_normal();
  // The root has no relative part and is kept as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

// A text set by this code takes precedence over the system's message for the code.
std::string DocsSaveError::why() const { return reason.empty() ? code.message() : reason; }

std::string DocsSaveError::display() const {
  return "no se pudo guardar el documento en «" + util::quoted_excerpt(path.string(), util::kQuotedPathMaxChars) +
         "»: " + why();
}

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A slash would make the name reach into another folder, and a NUL would cut it short once it is
  // passed to a system call as a C string.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return util::utf8_valid(name);
}

// The check must come before the join: path's operator/ drops the left side when the right one is
// absolute, and ".." would lead out of the folder.
std::expected<std::filesystem::path, DocsSaveError> docs_path_inside(const std::filesystem::path& folder,
                                                                     std::string_view name) {
  if (!plain_file_name(name))
    return std::unexpected(
        DocsSaveError{folder, std::make_error_code(std::errc::invalid_argument), std::string(kNotPlainNameText)});
  return docs_path_join(folder, name);
}

// Creates the missing parents first, by recursion. Only folders created here get mode 0700; an
// existing one keeps its permissions.
std::expected<void, DocsSaveError> docs_folder_make(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  // The comparison with the parent ends the recursion at the root, whose parent path is itself.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = docs_folder_make(folder.parent_path()); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    // Something else may have created the folder since the check above, which is just as good as
    // long as it is a directory.
    if (err == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
    return std::unexpected(fs_error(folder, err));
  }
  // The umask may have taken bits from the owner too.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(fs_error(folder, errno));
  return {};
}

// Removes invisible characters, replaces forbidden ones, joins the words with single spaces and
// only then limits the length, so that max counts characters that stay. "A/B:  C." becomes "A B
// C". The result can be empty, which callers have to expect.
std::string file_name_clean(std::string_view text, std::size_t max) {
  std::string mapped;
  mapped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::utf8_next(text, pos);
    if (invisible_format(c)) continue;
    util::utf8_append(mapped, replaced_by_space(c) ? U' ' : c);
  }
  std::string joined;
  for (const std::string_view piece : util::split_white_space(mapped)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  std::string out = util::text_truncate_chars(joined, max);
  // Done after the truncation because a cut text can also end in a space or full stop.
  strip_trailing_dots_and_spaces(out);
  return out;
}

std::string holder_folder_name(const DehuTarget& target) {
  std::string name = file_name_clean(target.name + " (" + target.nif + ")", kHolderFolderMax);
  // max limits characters, while this limit is in bytes: accented letters take two or more each in
  // UTF-8.
  fit_parts(0, {&name});
  return name;
}

std::filesystem::path docs_path_join(const std::filesystem::path& folder, std::string_view name) {
  // The bytes go in as char8_t so that the path takes them as UTF-8.
  return folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string dehu_doc_base_name(const db::Realizada& item) { return base_join(base_parts(item)); }

// Prefers the extension in the attachment's name and uses the MIME type only when the name offers
// none of at most 5 ASCII letters or digits. "informe.PDF" gives "pdf"; "datos.torrent" is too
// long and falls through to the type.
std::string attachment_extension(const DehuAttachment& attachment) {
  if (const auto last = last_component(attachment.name)) {
    const auto dot = last->rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      const std::string_view after = last->substr(dot + 1);
      if (util::utf8_valid(after) && after.size() <= 5) {
        bool alnum = true;
        for (const char c : after)
          if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) alnum = false;
        if (alnum) return disarmed_extension(util::ascii_lowercase(after));
      }
    }
  }
  std::string_view mime = attachment.mime;
  // Parameters are cut off first, so "text/xml; charset=utf-8" is compared as "text/xml".
  if (const auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  mime = util::trim_white_space(mime);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kByMime{{
      {"text/xml", "xml"},
      {"text/html", "html"},
      {"text/plain", "txt"},
      {"application/pdf", "pdf"},
      {"application/xml", "xml"},
      {"application/zip", "zip"},
  }};
  for (const auto& [type, ext] : kByMime)
    if (mime == type) return std::string(ext);
  return "bin";
}

std::string dehu_doc_file_name(const db::Realizada& item, std::string_view extension) {
  return dehu_doc_file_name_suffixed(item, "." + std::string(extension));
}

// The suffix counts as fixed, so shortening never touches the extension or " justificante.pdf".
// The subject is cut before the issuer.
std::string dehu_doc_file_name_suffixed(const db::Realizada& item, std::string_view suffix) {
  BaseParts b = base_parts(item);
  const std::size_t fixed = base_fixed_size(b) + suffix.size();
  fit_parts(fixed, {&b.subject, &b.issuer});
  return base_join(b) + std::string(suffix);
}

// The annex's own name gives way first, then the subject, then the issuer. The number n is never
// cut, so two annexes with the same name still get different files.
std::string dehu_annex_file_name(const db::Realizada& item, std::size_t n, const DehuAttachment& annex) {
  BaseParts b = base_parts(item);
  std::string name = file_name_clean(annex_stem(annex.name), kAnnexNameMax);
  const std::string middle = " anexo " + std::to_string(n) + " - ";
  const std::string suffix = "." + attachment_extension(annex);
  const std::size_t fixed = base_fixed_size(b) + middle.size() + suffix.size();
  fit_parts(fixed, {&name, &b.subject, &b.issuer});
  return base_join(b) + middle + name + suffix;
}

DocsFolder::~DocsFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far and leaves -1 in the source, so that each descriptor is closed
// once. docs_folder_open relies on this to release the parent at each step down.
DocsFolder& DocsFolder::operator=(DocsFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Opens the top folder by its path, where links are followed, and then each folder below it
// relative to its parent's descriptor, where they are refused. With chosen "/d" and folder
// "/d/a/b" the top is "/d" and the steps are "a" and "b". When folder does not lie in chosen, or
// chosen is empty, folder itself is the top.
std::expected<DocsFolder, DocsSaveError> docs_folder_open(const std::filesystem::path& chosen,
                                                          const std::filesystem::path& folder) {
  // The folders below the chosen one, by name; none when `folder` is not in it.
  std::vector<std::string> below;
  std::filesystem::path top = folder;
  if (!chosen.empty()) {
    const std::filesystem::path rel =
        without_trailing_separator(folder).lexically_relative(without_trailing_separator(chosen));
    // A relative path with ".." in it leaves the chosen folder, so it does not count as inside.
    const bool inside = !rel.empty() && std::none_of(rel.begin(), rel.end(), [](const auto& c) { return c == ".."; });
    if (inside) {
      top = chosen;
      for (const auto& c : rel)
        if (!c.empty() && c != ".") below.push_back(c.native());
    }
  }
  if (auto made = docs_folder_make(top); !made) return std::unexpected(std::move(made.error()));
  const std::filesystem::path shown_top = top.empty() ? std::filesystem::path(".") : top;
  DocsFolder at(::open(shown_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), shown_top);
  if (at.fd() < 0) return std::unexpected(fs_error(shown_top, errno));
  std::filesystem::path shown = top;
  std::filesystem::path rel_shown;
  for (const std::string& name : below) {
    shown /= name;
    rel_shown /= name;
    const bool made = ::mkdirat(at.fd(), name.c_str(), 0700) == 0;
    // EEXIST is the normal case of a folder made earlier; whether it really is a directory is
    // settled by the open that follows.
    if (!made && errno != EEXIST) return std::unexpected(fs_error(shown, errno));
    const int fd = ::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Kept because fstatat may overwrite errno. The extra look is needed since the open's error
      // alone does not tell a link from a plain file.
      const int err = errno;
      struct stat st {};
      if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(DocsSaveError{shown, std::make_error_code(std::errc::too_many_symbolic_link_levels),
                                             "«" + util::quoted_excerpt(rel_shown.string(), util::kQuotedPathMaxChars) +
                                                 "» " + std::string(kDocsLinkText)});
      }
      return std::unexpected(fs_error(shown, err));
    }
    DocsFolder next(fd, shown);
    // The umask may have taken bits from the owner too.
    if (made && ::fchmod(next.fd(), 0700) != 0) return std::unexpected(fs_error(shown, errno));
    at = std::move(next);
  }
  return at;
}

// Writes all the bytes under a temporary name and renames the file at the end, so the final name
// shows either the earlier file or the complete new one. The name must already be a plain one, as
// docs_path_inside ensures for the callers here.
std::expected<void, DocsSaveError> document_file_write(const DocsFolder& folder, std::string_view name,
                                                       std::span<const std::uint8_t> bytes) {
  const std::filesystem::path path = docs_path_join(folder.path(), name);
  // An owned copy, because a string_view need not end in the NUL that renameat expects.
  const std::string target(name);
  std::array<std::uint8_t, 8> rnd{};
  util::random_fill(rnd);
  // Placed in the target's own folder, since a rename cannot cross file systems. O_EXCL below
  // makes the creation fail if the name is already taken.
  const std::string tmp = ".vq-" + util::hex_lower(rnd) + ".tmp";
  // Private to the user, whatever the umask: never an execute bit.
  const int fd = ::openat(folder.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fs_error(path, errno));
  // For failures while fd is still open. Its argument is evaluated before the body runs, so close
  // and unlinkat cannot change the errno reported.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlinkat(folder.fd(), tmp.c_str(), 0);
    return std::unexpected(fs_error(path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop continues from done; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content goes to disk before the rename, so that a crash does not leave the final name on a
  // file without its data.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(folder.fd(), tmp.c_str(), 0);
    return std::unexpected(fs_error(path, err));
  }
  if (::renameat(folder.fd(), tmp.c_str(), folder.fd(), target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder.fd(), tmp.c_str(), 0);
    return std::unexpected(fs_error(path, err));
  }
  return {};
}

std::expected<std::filesystem::path, DocsSaveError> dehu_documents_save(const std::filesystem::path& folder,
                                                                        std::string_view holder,
                                                                        const db::Realizada& item,
                                                                        const DehuAttachment& document,
                                                                        const std::vector<DehuAttachment>& annexes) {
  std::string holder_name = file_name_clean(holder, kHolderFolderMax);
  fit_parts(0, {&holder_name});
  // A holder name with nothing left after cleaning puts the files directly in the documents
  // folder.
  auto dir = holder_name.empty() ? std::expected<std::filesystem::path, DocsSaveError>(folder)
                                 : docs_path_inside(folder, holder_name);
  if (!dir) return std::unexpected(std::move(dir.error()));

  // Every name is checked before the first byte is written.
  auto main = docs_path_inside(*dir, dehu_doc_file_name(item, attachment_extension(document)));
  if (!main) return std::unexpected(std::move(main.error()));
  std::vector<std::filesystem::path> files;
  files.reserve(annexes.size());
  for (std::size_t i = 0; i < annexes.size(); ++i) {
    // Annexes are numbered from 1 in their file names.
    auto file = docs_path_inside(*dir, dehu_annex_file_name(item, i + 1, annexes[i]));
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }

  auto open = docs_folder_open(folder, *dir);
  if (!open) return std::unexpected(std::move(open.error()));
  if (auto w = document_file_write(*open, main->filename().native(), document.content); !w)
    return std::unexpected(w.error());
  // files and annexes share their indexes. A failed write ends the saving and leaves the files
  // already written in place.
  for (std::size_t i = 0; i < annexes.size(); ++i) {
    if (auto w = document_file_write(*open, files[i].filename().native(), annexes[i].content); !w)
      return std::unexpected(w.error());
  }
  // Only the main document's path is returned, not those of the annexes.
  return *main;
}

}  // namespace vq::dehu
