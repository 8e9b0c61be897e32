// Accepting delivery of a notification or reading a communication
// (dehu_comparecer). Accepting delivery has legal effect, so two calls for
// the same envío never overlap: the second waits for the first and then
// finds it opened. The receipt (commands/dehu_receipt.hpp) and the opening
// of saved files (commands/file_open.hpp) come with this header.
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
#include "commands/dehu_receipt.hpp"
#include "commands/dehu_texts.hpp"
#include "commands/file_open.hpp"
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

// ------------------------------------------------------------ dehu_comparecer

// The folder of one acceptance: "carpeta" when it is not blank (used
// untrimmed; own folder), else the settings' documents folder. None when the
// chosen text is blank.
struct AcceptFolder {
  std::string folder;
  bool own = false;
};
std::optional<AcceptFolder> accept_folder(const std::optional<std::string>& chosen_folder, const std::string& docs_dir);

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
                                                      const std::string& holder_key, const std::string& identificador,
                                                      const db::DehuItem& item, const dehu::DehuTarget& target,
                                                      const dehu::ComparecenciaOutcome& outcome, std::int64_t now,
                                                      const std::string& identity, const std::string& docs_dir);

// "dehu_comparecer" {clave, identificador, confirmo, carpeta?}: a task.
void dehu_comparecer_command(CommandCall&& call);

}  // namespace vq::commands
