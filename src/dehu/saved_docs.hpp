// Saved documents: the layout of the documents folder (one folder per holder)
// and the names of the files of a delivered item, its annexes and receipts.
// Pure functions and plain file writes: no database, no network, no lock.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "db/dehu_realizadas.hpp"
#include "dehu/mime.hpp"
#include "dehu/targets.hpp"

namespace vq::dehu {

// Limits in characters (Unicode scalar values).
inline constexpr std::size_t kHolderFolderMax = 100;
inline constexpr std::size_t kIssuerMax = 60;
inline constexpr std::size_t kSubjectMax = 80;
inline constexpr std::size_t kIdentifierMax = 40;
inline constexpr std::size_t kAnnexNameMax = 60;
// The longest file name, in bytes, that the file system takes.
inline constexpr std::size_t kFileNameMaxBytes = 255;

// A file-system failure while saving documents.
struct DocsSaveError {
  std::filesystem::path path;
  std::error_code code;
  // Set when the program itself refused the path (a name that is not one
  // plain file name); the code is then EINVAL.
  std::string reason{};

  // Why it failed: the reason, else the system's description of the code.
  std::string why() const;
  std::string display() const;
  bool operator==(const DocsSaveError&) const = default;
};

inline constexpr std::string_view kNotPlainNameText =
    "el nombre del fichero no es un nombre simple dentro de su carpeta; no se ha escrito nada";

// Whether the name is one plain component: not empty, not "." or "..", with
// no "/" and no NUL, valid UTF-8.
bool plain_file_name(std::string_view name);

// The folder with one more component that must be a plain file name; a name
// that is not (it would climb out of the folder or replace it) is refused.
std::expected<std::filesystem::path, DocsSaveError> docs_path_inside(const std::filesystem::path& folder,
                                                                     std::string_view name);

// Creates the folder and any missing parent, each new one with mode 0700
// whatever the umask; folders already there keep their modes.
std::expected<void, DocsSaveError> docs_folder_make(const std::filesystem::path& folder);

// A folder of the documents folder, open: files go in by its descriptor, so
// a link put in place of it or of a folder above it is never written through.
class DocsFolder {
 public:
  DocsFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~DocsFolder();
  DocsFolder(DocsFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  DocsFolder& operator=(DocsFolder&& other) noexcept;
  DocsFolder(const DocsFolder&) = delete;
  DocsFolder& operator=(const DocsFolder&) = delete;
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// Why a link in the documents folder is refused, after its quoted name.
inline constexpr std::string_view kDocsLinkText =
    "es un enlace, no una carpeta: los documentos no se guardan a través de un enlace";

// Opens `folder`, a folder in the documents folder `chosen` (or `chosen`
// itself). The chosen folder is made when missing (docs_folder_make) and
// opened as the user gave it; every folder below it is made (mode 0700) when
// missing and opened relative to the one above it, never through a link: a
// link among them is refused, naming it, and nothing is written. A `folder`
// outside `chosen` (saved before the documents folder moved) is opened as
// if it were the chosen one.
std::expected<DocsFolder, DocsSaveError> docs_folder_open(const std::filesystem::path& chosen,
                                                          const std::filesystem::path& folder);

// One file-name component: invisible format characters (Unicode category Cf:
// bidirectional marks and overrides, zero-width characters …) are dropped,
// control characters and \ / : * ? " < > | become spaces, white space runs
// become one space (none at the ends), at most `max` characters, no trailing
// full stops or spaces. May be empty; never fails.
std::string file_name_clean(std::string_view text, std::size_t max);

// "{name} ({nif})" of the holder, cleaned to 100 characters (and shortened
// further when it would not fit in a file name of 255 bytes).
std::string holder_folder_name(const DehuTarget& target);

// The folder with one more component.
std::filesystem::path docs_path_join(const std::filesystem::path& folder, std::string_view name);

// "{date} {issuer} - {subject} [{identifier}]" of the item; the date is the
// first 10 bytes of puesta_disposicion when they are digits and "-" only (as
// a date "2024-05-02" is), else "sin-fecha". Every part is cleaned, so the
// name is always one plain file name.
std::string dehu_doc_base_name(const db::Realizada& item);

// The extension (without the dot) a received attachment is saved under: from
// its name when short and alphanumeric, else from its MIME type ("bin" when
// unknown). An extension from the name that is not one of a document kind (a
// program, a script, a launcher: "exe", "jar", "sh" …) is followed by
// ".descarga" ("jar.descarga"), so that the saved file never runs when opened.
std::string attachment_extension(const DehuAttachment& attachment);

// The file names of an item's main document and of its n-th annex (n from 1).
// A name over 255 bytes is shortened at character boundaries: the annex name
// first, then the subject, then the issuer; the date, the identifier, the
// separators and the extension stay whole. Names that fit are unchanged.
std::string dehu_doc_file_name(const db::Realizada& item, std::string_view extension);
std::string dehu_annex_file_name(const db::Realizada& item, std::size_t n, const DehuAttachment& annex);
// The base name followed by `suffix` (" justificante.pdf"), shortened as above.
std::string dehu_doc_file_name_suffixed(const db::Realizada& item, std::string_view suffix);

// Writes one file in full or not at all: the bytes go to a temporary file of
// the same folder that is then renamed over the target. The file has mode
// 0600 whatever the umask (the documents are the holder's private papers).
// `name` is the file's name in the folder.
std::expected<void, DocsSaveError> document_file_write(const DocsFolder& folder, std::string_view name,
                                                       std::span<const std::uint8_t> bytes);

// Writes the document and its annexes into the holder's folder of `folder`
// (directly into `folder` for an empty holder text), creating the folders
// (mode 0700). Every name is checked to be one plain file name before
// anything is written. Returns the main document's path, or the first
// failure (files already written stay).
std::expected<std::filesystem::path, DocsSaveError> dehu_documents_save(const std::filesystem::path& folder,
                                                                        std::string_view holder,
                                                                        const db::Realizada& item,
                                                                        const DehuAttachment& document,
                                                                        const std::vector<DehuAttachment>& annexes);

}  // namespace vq::dehu
