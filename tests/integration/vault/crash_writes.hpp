// What the crash-injection test and its child process agree on: the vault
// writes the child performs, the vault they start from and the contents that
// each write leaves when it completes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "db/cert_meta.hpp"
#include "util/bytes.hpp"
#include "vault/entries.hpp"
#include "vault/root_files.hpp"

namespace vq::test::crash {

// One kind of vault write, as the child's first argument names it.
struct WriteKind {
  std::string_view name;
  std::string_view what;
};

inline void PrintTo(const WriteKind& kind, std::ostream* out) { *out << kind.name; }

inline constexpr std::array<WriteKind, 8> kWriteKinds = {{
    {"entry", "a new metadata entry"},
    {"bundle", "a new key bundle"},
    {"history", "both files of a stored certificate replaced, each archived first"},
    {"remove", "a certificate deleted from the vault, both files archived first"},
    {"shared", "the four shared files replaced"},
    {"import", "a transfer file merged into the vault (one certificate added, one updated)"},
    {"export", "a transfer file of every certificate, replacing an earlier one"},
    {"backup", "the day's backup, replacing an earlier one of the same day"},
}};

inline constexpr std::string_view kPassword = "contraseña de la oficina";
inline constexpr std::string_view kFilePassword = "contraseña del fichero";
// The child's clock: every history name and date is fixed.
inline constexpr std::int64_t kClock = 1750000000;
inline constexpr std::string_view kBackupDate = "2025-06-15";

// The certificate stored before every run, and the one the writes add.
inline const std::string kFpOld = std::string(64, 'A');
inline const std::string kFpNew = std::string(64, 'B');
inline const std::string kFpImported = std::string(64, 'C');

// The folder layout under the work folder of one run.
struct Layout {
  std::filesystem::path root;
  std::filesystem::path share() const { return root / "share"; }
  std::filesystem::path vault() const { return share() / "velmoranquist"; }
  std::filesystem::path certs() const { return vault() / "certs"; }
  std::filesystem::path history() const { return certs() / "history"; }
  std::filesystem::path database() const { return root / "data" / "velmoranquist.sqlite"; }
  std::filesystem::path backups() const { return root / "copias"; }
  std::filesystem::path export_file() const { return root / "exportado.certvault"; }
  std::filesystem::path import_file() const { return root / "entrada.certvault"; }
};

inline vault::VaultEntry entry_of(const std::string& fp, std::string_view notes, std::int64_t updated_at) {
  vault::VaultEntry e;
  e.fingerprint = fp;
  e.snapshot.holder = "TITULAR " + fp.substr(0, 1);
  e.snapshot.issuer_cn = "AC de prueba";
  e.snapshot.not_after = "2030-01-01T00:00:00Z";
  e.snapshot.not_after_ts = 1893456000;
  e.meta.fingerprint = fp;
  e.meta.alias = "alias " + fp.substr(0, 1);
  e.meta.notes = std::string(notes);
  e.meta.updated_at = updated_at;
  e.meta.updated_by = "ana@pc1";
  return e;
}

// What the writes store: the notes of every new metadata entry, the password
// of every new bundle, and the new content of each shared file.
inline constexpr std::string_view kOldNotes = "versión anterior";
inline constexpr std::string_view kNewNotes = "versión nueva";
inline constexpr std::string_view kOldBundlePassword = "clave anterior";
inline constexpr std::string_view kNewBundlePassword = "clave nueva";

struct SharedFile {
  std::string_view name;
  std::string_view label;
};
inline constexpr std::array<SharedFile, 4> kSharedFiles = {{
    {"dehu-config.enc", "dehu-config"},
    {"dehu-seen.enc", "dehu-seen"},
    {"dehu-downloads.enc", "dehu-downloads"},
    {"org-profile.enc", "org-profile"},
}};
// The new content is tens of KiB, within each file's bound (the profile's is
// 16 KiB).
inline std::string shared_content(std::string_view name, bool fresh) {
  const std::size_t fresh_size = std::min<std::size_t>(70000, vault::root_file_max_bytes(name) / 2);
  return std::string(fresh ? "nuevo " : "anterior ") + std::string(name) + " " +
         std::string(fresh ? fresh_size : 300, 'x');
}

}  // namespace vq::test::crash
