// The download of delivered items: one signed ConsultaRealizadas per item
// (trying the holder's certificates in turn), the annexes the reply
// announces, fetched with the certificate that answered, and the files saved
// in the holder's folder of the documents folder. Then each outcome is
// recorded on the item's stored row and, for a saved document, as a download
// mark that the office's other PCs receive through the shared folder.
//
// The work is split where the commands put it: the plan (settings, target,
// stored items) and the recording run on the command's task; the exchanges
// and the file writing run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/dehu_realizadas.hpp"
#include "dehu/annexes.hpp"
#include "dehu/config.hpp"
#include "dehu/error.hpp"
#include "dehu/mime.hpp"
#include "dehu/targets.hpp"

namespace vq::dehu {

inline constexpr std::string_view kNoDocsFolderText = "Elige primero la carpeta donde guardar los documentos.";
inline constexpr std::string_view kNotWatchedText =
    "Este titular no está vigilado o no hay en este equipo un certificado con el que consultarlo.";
inline constexpr std::string_view kOnlyLinkText = "DEHú no envía el documento, solo un enlace: ";
inline constexpr std::string_view kNoDocumentText = "DEHú no ha devuelto ningún documento para este envío.";
inline constexpr std::string_view kMissingAnnexesText = "Descargado, pero faltan anexos: ";

// What a RespuestaConsultaRealizadas gives.
struct ConsultaRealizadasReply {
  std::optional<DehuAttachment> document;  // the first `documento`'s content ("documento" by default)
  std::optional<std::string> link;         // its enlaceDocumento
  std::vector<AnexoRef> annexes;
};

// Reads a checked reply element; a part that is missing or content that is
// not Base64 is an error. The document's part gives its bytes to the reply.
std::expected<ConsultaRealizadasReply, DehuError> consulta_realizadas_read(pugi::xml_node reply,
                                                                           std::span<MimePart> parts);

// One signed ConsultaRealizadas exchange for the item.
std::expected<ConsultaRealizadasReply, DehuError> consulta_realizadas(const DehuClient& client, const SignerCert& cert,
                                                                      const DehuTarget& target,
                                                                      const db::Realizada& item);

// The outcome for one item: saved (path, optional note) or failed (error).
struct RealizadaDownloadResult {
  std::string identificador;
  std::optional<std::filesystem::path> saved;
  std::optional<std::string> note;   // saved without some annexes
  std::optional<std::string> error;  // failed

  bool operator==(const RealizadaDownloadResult&) const = default;
};

// Fetches and saves the items one after the other; never fails as a whole and
// never touches the store.
std::vector<RealizadaDownloadResult> realizada_download_blocking(const DehuClient& client, const DehuTarget& target,
                                                                 const std::vector<db::Realizada>& items,
                                                                 const std::string& docs_folder);

// Everything the blocking part needs.
struct DownloadPlan {
  std::string holder_key;  // as the command received it
  DehuTarget target;
  std::vector<db::Realizada> items;  // the requested ones stored under the holder key, newest first, each once
  std::string docs_folder;           // as configured
};

// Settings, target and stored items of one download. The error is the text
// the command replies.
std::expected<DownloadPlan, std::string> realizadas_download_plan(db::Db& db, std::string_view holder_key,
                                                                  const std::vector<std::string>& identificadores);

// The saved path relative to the documents folder (component by component,
// as text, joined by "/"); the whole path text when it does not lie under it.
std::string download_rel_path(const std::filesystem::path& docs_folder, const std::filesystem::path& saved);

// Records each result in order: the row's outcome, then (when saved) the
// download mark at `now` by `identity`. The first store failure ends it with
// the database error's text; results recorded before stay recorded.
std::expected<void, std::string> realizadas_download_record(db::Db& db, const DownloadPlan& plan,
                                                            const std::vector<RealizadaDownloadResult>& results,
                                                            std::int64_t now, std::string_view identity);

}  // namespace vq::dehu
