// The texts the user meets from the DEHú file commands: accepting an envío,
// fetching its receipt, opening a saved file.
#pragma once

#include <string_view>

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

}  // namespace vq::commands
