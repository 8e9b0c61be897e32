// The files directly inside the vault folder, each with the most bytes it may
// hold: one table, so that no reader of a file the office's members can write
// takes more memory and time than the file's own content calls for.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "util/bytes.hpp"
#include "vault/error.hpp"

namespace vq::vault {

// The office the bounds are fitted to: 20,000 certificates, and the marks of
// ten years with two notification items a year for each certificate
// (400,000 items, each with at most one seen mark and one download mark).
inline constexpr std::size_t kOfficeCertificates = 20'000;
inline constexpr std::size_t kOfficeMarkYears = 10;
inline constexpr std::size_t kOfficeItemsPerCertificateYear = 2;
inline constexpr std::size_t kOfficeItems = kOfficeCertificates * kOfficeMarkYears * kOfficeItemsPerCertificateYear;

// The longest record of each list file, as this program writes it, with room
// left for what a newer version adds:
// - a seen mark: its keys and punctuation take 66 bytes; its texts an
//   identificador of the service (about 30 characters), a fingerprint (64),
//   the stamp (at most 20 digits) and "user@PC" (at most 64): 244 bytes, so 256;
// - a download mark: 60 bytes of keys, the identificador, a NIF, the saved
//   path ("{holder} ({nif})/{document name}": 256 bytes), the stamp and
//   "user@PC": 446 bytes, so 512;
// - a client of the agency configuration: 100 bytes of keys, a NIF, a name
//   (a holder's name, up to 256 bytes), the flags, the stamp and "user@PC":
//   about 500 bytes, so 1 KiB, one client for each certificate.
inline constexpr std::size_t kSeenMarkMaxBytes = 256;
inline constexpr std::size_t kDownloadMarkMaxBytes = 512;
inline constexpr std::size_t kClientMaxBytes = 1024;
// The envelope and the rest of a file beside its list (the agency's own
// certificates, the keys of a newer version).
inline constexpr std::size_t kListFileSlackBytes = 64 * 1024;

struct RootFile {
  std::string_view name;
  std::size_t max_bytes;  // the whole file, envelope included
};

// The header is a few hundred bytes, the profile under 3 KiB (its four
// texts are cut to 440 characters together when saved); both get room for
// the keys of a newer version.
inline constexpr RootFile kHeaderFile{"vault.json", 16 * 1024};
inline constexpr RootFile kProfileFile{"org-profile.enc", 16 * 1024};
inline constexpr RootFile kConfigFile{"dehu-config.enc", kOfficeCertificates* kClientMaxBytes + kListFileSlackBytes};
inline constexpr RootFile kSeenFile{"dehu-seen.enc", kOfficeItems* kSeenMarkMaxBytes + kListFileSlackBytes};
inline constexpr RootFile kDownloadsFile{"dehu-downloads.enc",
                                         kOfficeItems* kDownloadMarkMaxBytes + kListFileSlackBytes};

inline constexpr RootFile kRootFiles[] = {kHeaderFile, kProfileFile, kConfigFile, kSeenFile, kDownloadsFile};

// The bound of a file of the table by its name; a name outside it is a fault
// of the program.
std::size_t root_file_max_bytes(std::string_view name);

// The whole of the vault folder's file `name` (one of the table), opened
// without following a link, as a regular file, its size checked on the open
// descriptor before anything is read. None when it does not exist (nor a
// folder on its path). A link, anything but a regular file or a folder, or a
// file beyond its bound is damage of that file (Tampered naming it); a folder
// in its place, and any other failure, is the folder's (Io).
std::expected<std::optional<util::Bytes>, VaultError> root_file_read(const std::filesystem::path& vault_dir,
                                                                     std::string_view name);

// An Io error naming the file when `bytes` would not fit its bound: nothing is
// written that the PCs would then refuse as damage.
std::expected<void, VaultError> root_file_fits(std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace vq::vault
