// Automatic backups: a dated transfer file of every vault certificate, sealed
// with the vault's own key and Kdf (so the organisation password opens it), in
// the backup folder of the settings. At most one per UTC day by name, made
// when 20 hours have passed since the last one (or at once when forced); the
// folder keeps the 14 newest whole ones and, until a whole backup is written,
// the 14 newest incomplete ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "vault/state.hpp"

namespace vq::vault {

inline constexpr std::int64_t kBackupIntervalSeconds = 72000;  // 20 hours
inline constexpr std::size_t kBackupsKept = 14;
inline constexpr std::string_view kBackupPrefix = "velmoranquist-backup-";
inline constexpr std::string_view kBackupSuffix = ".certvault";
inline constexpr std::string_view kBackupTempSuffix = ".tmp";
// Follows the date in the name of a backup that lacks certificates whose
// files could not be read.
inline constexpr std::string_view kIncompleteBackupMark = "-incompleta";
inline constexpr std::string_view kNoBackupDirText = "elige primero la carpeta de copias de seguridad en Ajustes";

// True when at least 20 hours have passed from last_backup_at to now (a
// stamp in the future is not due). Never overflows: an extreme stored stamp
// far in the past is simply due.
bool backup_due(std::int64_t now, std::int64_t last_backup_at);

// The UTC calendar date "YYYY-MM-DD" of a moment in Unix seconds (a moment
// before 1970 counts as 1970-01-01); "hoy" from the year 10000 on.
std::string backup_date_text(std::int64_t unix_seconds);

// "velmoranquist-backup-{date}.certvault" and "velmoranquist-backup-{date}.tmp"
// (the temporary name of earlier versions, which one fixed name per day shared
// by every PC writing the folder; each write now draws its own,
// "velmoranquist-backup-{date}.tmp-XXXXXXXX").
std::string backup_file_name(std::string_view date);
std::string backup_temp_file_name(std::string_view date);

// A temporary name of a backup being written, of either form.
bool is_backup_temp_file_name(std::string_view name);

// The error of the backup folder, with the system's text:
// "error de acceso a la carpeta de copias de seguridad: {}", or its read-only
// text when access is denied.
inline constexpr std::string_view kBackupFolderErrorPrefix = "error de acceso a la carpeta de copias de seguridad: ";
inline constexpr std::string_view kBackupFolderReadOnlyText =
    "la carpeta de copias de seguridad es de solo lectura para este equipo; elige otra en Ajustes o pide permisos de "
    "escritura";
std::string backup_folder_error(int err);

// A name of a backup file: the prefix and the ".certvault" suffix, both exact
// and case-sensitive.
bool is_backup_file_name(std::string_view name);

// The whole backup files among the listed paths, in listing order: an
// incomplete one (its date followed by kIncompleteBackupMark) is left out.
std::vector<std::filesystem::path> list_backups(std::span<const std::filesystem::path> listing);

// The incomplete backups the rotation deletes once `written` is in place:
// after a whole backup every incomplete one of its date or before; after an
// incomplete one only the oldest incomplete ones beyond the 14 newest, the
// one written among them (an incomplete backup may lack what an older one
// holds). So at most 14 are kept, and only until a whole backup is written.
std::vector<std::filesystem::path> incomplete_backups_to_delete(std::span<const std::filesystem::path> listing,
                                                                const std::filesystem::path& written,
                                                                bool written_whole);

// Which backups the rotation deletes: the oldest by file name (byte order,
// which is date order) until 14 remain.
std::vector<std::filesystem::path> backups_to_delete(std::vector<std::filesystem::path> backups,
                                                     std::size_t keep = kBackupsKept);

// The whole backup: the path of the new file, nothing when none was due (not
// forced: no backup folder chosen, not yet 20 hours, no vault open), or the
// user's error text. A backup that holds every certificate that could be read
// but not all of them is written under its own name
// ("velmoranquist-backup-{date}-incompleta.certvault"), does not move
// last_backup_at (so the next start makes it again) and comes back as the
// error text that names its file and the certificates it lacks. Takes the vault lock only around the export and the
// file work and the database lock only inside the settings operations.
std::expected<std::optional<std::string>, std::string> run_backup(db::Db& db, VaultState& state, bool forced);

// Tests only: called before each key derivation of a bundle check.
void set_bundle_check_for_tests(std::function<void()> check);

}  // namespace vq::vault
