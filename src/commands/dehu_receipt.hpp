// Fetching the receipt of an opened envío (dehu_justificante) and finding
// the local record of a delivered envío.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "commands/dehu_texts.hpp"
#include "db/dehu_realizadas.hpp"
#include "dehu/targets.hpp"

namespace vq::commands {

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

}  // namespace vq::commands
