// Opening envíos and their saved files: accepting delivery of a notification
// or reading a communication (dehu_comparecer), fetching the receipt of an
// opened envío (dehu_justificante), and opening or showing a saved document
// (dehu_doc_open by holder and envío, dehu_file_open by path).
//
// Accepting delivery has legal effect, so two calls for the same envío never
// overlap: the second waits for the first and then finds it opened. Opening
// a saved file never runs a program.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/call.hpp"
#include "commands/turns.hpp"
#include "db/dehu_accesos.hpp"
#include "db/dehu_realizadas.hpp"
#include "dehu/access.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct VaultState;
}

namespace vq::commands {

inline constexpr std::string_view kNoConfirmationText = "Falta la confirmación expresa para abrir esta notificación.";
inline constexpr std::string_view kNoFolderText = "Elige dónde guardar el documento.";
inline constexpr std::string_view kAlreadyOpenedText =
    "Esta notificación ya se abrió desde la app. Está en Documentos.";
inline constexpr std::string_view kNoTargetText =
    "Este titular no está vigilado o no hay en este equipo un certificado con el que consultarlo.";
inline constexpr std::string_view kNotStoredPendingText =
    "Esta notificación ya no figura como pendiente: comprueba DEHú otra vez.";
inline constexpr std::string_view kNotPendingText = "Esta notificación ya no figura como pendiente en DEHú.";
inline constexpr std::string_view kNoDocsFolderText = "Elige primero la carpeta de documentos.";
inline constexpr std::string_view kNotDownloadedText = "Este documento no se ha descargado.";
inline constexpr std::string_view kNotSavedByUsText = "Ese fichero no lo ha guardado Velmoranquist.";

// ------------------------------------------------------------ dehu_comparecer

// The folder of one acceptance: "carpeta" when it is not blank (used
// untrimmed; own folder), else the settings' documents folder. None when the
// chosen text is blank.
struct AcceptFolder {
  std::string folder;
  bool own = false;
};
std::optional<AcceptFolder> accept_folder(const std::optional<std::string>& carpeta, const std::string& docs_dir);

// The path of a document as the download mark records it: relative to the
// documents folder when it lies inside it (component by component) and the
// folder is not blank, else the full path.
std::string download_rel_path(const std::string& docs_dir, const std::filesystem::path& document);

// The text of a local recording failure after the service opened the envío:
// what happened, where the document is, then the database's own text.
std::string accepted_but_not_recorded_text(const std::filesystem::path& documento, std::string_view cause);

// The JSON reply {documento, justificante, nota}.
json::Json comparecencia_result_json(const dehu::ComparecenciaOutcome& outcome);

// Steps after the access: the access row, the delivered item and its
// download, the download and seen marks and the shared files of an open
// vault. The error is the text of accepted_but_not_recorded_text.
std::expected<void, std::string> comparecencia_record(db::Db& db, vault::VaultState& vault_state,
                                                      const std::string& clave, const std::string& identificador,
                                                      const db::DehuItem& item, const dehu::DehuTarget& target,
                                                      const dehu::ComparecenciaOutcome& outcome, std::int64_t now,
                                                      const std::string& identity, const std::string& docs_dir);

// "dehu_comparecer" {clave, identificador, confirmo, carpeta?}: a task.
void dehu_comparecer_command(CommandCall&& call);

// ------------------------------------------------------------ dehu_justificante

// The first row, group after group, whose item's identificador equals the
// given one byte for byte.
std::optional<db::RealizadaRow> realizada_row_find(std::vector<db::DehuDownloadReply> groups,
                                                   std::string_view identificador);

// Where the receipt goes: beside the saved document, else the holder's folder
// inside the documents folder; the error text when neither is known.
std::expected<std::filesystem::path, std::string> receipt_folder(const db::RealizadaRow& row,
                                                                 const std::string& docs_dir,
                                                                 const dehu::DehuTarget& target);

// "dehu_justificante" {clave, identificador}: a task.
void dehu_justificante_command(CommandCall&& call);

// ------------------------------------------------------------ opening files

// The desktop's file opener: a file with its default application, a file
// shown selected in its folder. The error is the text the user sees. The
// application may register its own (the test harness records the calls);
// otherwise the platform's.
struct FileOpener {
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;
};
FileOpener platform_file_opener();
std::shared_ptr<const FileOpener> file_opener(const CommandCall& call);

// Why a file must not be opened with its default application: it carries an
// execute bit, it is a desktop launcher, or its content is a program or a
// script. None when it may be opened. Showing it in its folder is never
// refused by this.
std::optional<std::string> open_refusal(const std::filesystem::path& path);

// Opens (or reveals) the path through the opener after the refusal check.
std::expected<void, std::string> saved_file_open(const FileOpener& opener, const std::filesystem::path& path,
                                                 bool reveal);

// Whether dehu_file_open may touch the path: what the program saved itself,
// that is, beside a recorded delivered document (its annexes and receipt),
// or one of the recorded documents and receipts of opened envíos. The
// documents folder of the settings opens nothing by itself.
std::expected<bool, std::string> file_open_allowed(db::Db& db, const std::string& path);

// "dehu_doc_open" {fingerprint, identificador, reveal}.
void dehu_doc_open_command(CommandCall&& call);
// "dehu_file_open" {path, reveal}.
void dehu_file_open_command(CommandCall&& call);

}  // namespace vq::commands
