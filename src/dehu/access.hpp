// The access request (PeticionAcceso): opening one pending envío at the
// service, which for a notification is the legally binding acceptance of its
// delivery and for a communication marks it read. The exchange takes the
// document from the reply (or writes a note in its place), fetches the
// announced annexes, saves everything under the documents folder, tries to
// fetch the receipt, and gathers every partial failure as a note. It touches
// neither the database nor the vault.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/dehu_realizadas.hpp"
#include "db/dehu_status.hpp"
#include "dehu/config.hpp"
#include "dehu/mime.hpp"
#include "dehu/soap_request.hpp"
#include "dehu/targets.hpp"

namespace vq::dehu {

inline constexpr std::string_view kNoOrigenText =
    "Falta el código de origen de este envío: vuelve a comprobar DEHú y prueba otra vez.";
inline constexpr std::string_view kNoReceiptYetNote = "DEHú aún no da el justificante: pídelo luego desde Documentos";

// What an accepted access left behind.
struct ComparecenciaOutcome {
  std::filesystem::path documento;                    // the saved main document
  std::string via;                                    // fingerprint of the certificate the service accepted
  std::optional<std::filesystem::path> justificante;  // the saved receipt
  std::optional<std::string> nota;                    // the notes joined with "; "
  std::optional<std::string> fecha_evento;            // the service's time of the access
};

// The children of the PeticionAcceso element, in their order (empty values
// are left out when the element is built).
std::vector<OperationChild> peticion_acceso_children(const db::DehuItem& item, const DehuTarget& target);

// The envío as a delivered item: for file names and the receipt, and for the
// delivered-items record after an acceptance ("ACEPTADA" or "LEIDA").
db::Realizada comparecencia_realizada(const db::DehuItem& item, const DehuTarget& target);

// The text note saved in place of a document the service did not hand over.
DehuAttachment comparecencia_note_document(const std::optional<std::string>& fecha_evento, std::string_view note);

// The whole exchange. An error before the service accepted the request, or a
// failure to save the documents after it did ("DEHú ya lo ha registrado,
// pero no se ha podido guardar en ..."), is the error text; every later
// partial failure (annexes, receipt) is a note of the outcome.
std::expected<ComparecenciaOutcome, std::string> comparecencia_blocking(const DehuClient& client,
                                                                        const db::DehuItem& item,
                                                                        const std::string& folder,
                                                                        const DehuTarget& target, bool own_folder,
                                                                        std::int64_t now);

}  // namespace vq::dehu
