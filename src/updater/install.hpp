// Installing a verified update package: the program's install folder, the
// extraction of the package (a .tar.gz of the whole folder) next to it, the
// swap of the two folders by rename, and the step at start-up that finishes
// or rolls back a swap that was cut short.
//
// Names, for an install folder D: the package is unpacked into "D.nueva",
// the folder in use moves to "D.anterior" and "D.nueva" becomes D. The next
// start removes "D.anterior". A folder is the program's own only when it
// holds the marker file kInstallMarker: a folder without it (a system
// package, a build folder) is never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "updater/error.hpp"

namespace vq::updater {

inline constexpr std::string_view kInstallMarker = ".velmoranquist-instalacion";

std::filesystem::path staged_folder(const std::filesystem::path& install_dir);  // "D.nueva"
std::filesystem::path backup_folder(const std::filesystem::path& install_dir);  // "D.anterior"

// The folder can be updated by this process: it holds the marker and both it
// and the folder around it can be written (ReadOnlyInstall otherwise, whose
// text points to the system's package manager).
std::expected<void, UpdateError> check_install_folder(const std::filesystem::path& install_dir);

struct PackageLimits {
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;  // of the unpacked files
  std::uint64_t max_entries = 100'000;
};

// Unpacks a .tar.gz into `target`, which exists and is empty. Entries are
// refused for an absolute path, a ".." component, a symbolic link that is
// absolute or has a ".." component, a hard link to anything but an earlier
// file of the package, and any kind of entry but folders, files and links.
// Modes become 0755 or 0644 (0755 for a file with any execute bit).
std::expected<void, UpdateError> extract_package(std::span<const std::uint8_t> tar_gz,
                                                 const std::filesystem::path& target, const PackageLimits& limits = {});

struct InstallHooks {
  // Asked between the two renames; false stops there, as if the process had
  // ended at that moment (tests of the recovery at start-up).
  std::function<bool()> between_renames;
};

// Unpacks the package into "D.nueva" (marked by the installer itself),
// checks that it holds an executable file `program`, and swaps the folders. On any failure before the
// second rename the install folder is as it was and "D.nueva" is removed.
std::expected<void, UpdateError> install_package(const std::filesystem::path& install_dir,
                                                 std::span<const std::uint8_t> tar_gz, std::string_view program,
                                                 const InstallHooks& hooks = {}, const PackageLimits& limits = {});

enum class SwapRecovery {
  Nothing,     // no update left anything behind
  RolledBack,  // D was missing: "D.anterior" is D again, "D.nueva" removed
  Cleaned,     // D in place: the leftover "D.anterior" or "D.nueva" removed
};

// Run at every start, once the start holds its data folder and before
// anything reads the program's folder, with the folder of the running program
// (which may be "D.anterior" itself when started from there after an
// interrupted swap). A start that is refused never calls it: the process that
// holds the data folder may be installing into these folders meanwhile.
SwapRecovery recover_install_folder(const std::filesystem::path& program_folder);

}  // namespace vq::updater
