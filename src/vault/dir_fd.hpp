// The vault folder's own folders ("certs" and "certs/history"), held open by
// descriptor. Any member of the office may put a link in place of one of
// them; the files of the vault are read, written, renamed and removed only in
// the folders these descriptors hold, never through such a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "vault/error.hpp"

namespace vq::vault {

// Why a folder of the vault that is a link is refused, after its quoted name.
inline constexpr std::string_view kVaultFolderLinkText =
    "es un enlace, no una carpeta: no se lee, escribe ni borra nada a través de un enlace";

// Opens (again) the certs folder of the vault folder and the history folder
// in it, each relative to the one above and never through a link, and keeps
// them open for certs_folder_path and history_folder_path. A link in place of either is
// refused with a text naming it, and nothing more is opened; a folder that
// is not there, or a file in its place, is no error here (the calls into it
// say so). With make_history
// the history folder is made when missing. Callers hold the vault lock.
std::expected<void, VaultError> vault_folders_open(const std::filesystem::path& vault_dir, bool make_history = false);

// Whether the certs folder is held open (and was there at the last look):
// its files are then reached through the descriptor, never through a link,
// without opening the folders again.
bool vault_certs_held(const std::filesystem::path& vault_dir);

// The path by which the files of the certs folder (of its history folder)
// are reached: the descriptor vault_folders_open keeps, as a path of the
// system's descriptor folder, so that the path-based file calls land in the
// folder it opened; the plain path while none is open.
std::filesystem::path certs_folder_path(const std::filesystem::path& vault_dir);
std::filesystem::path history_folder_path(const std::filesystem::path& vault_dir);

}  // namespace vq::vault
