// The certificates kept in the vault: per certificate a metadata entry
// "certs/{FP}.meta.enc" (VaultEntry) and a key bundle "certs/{FP}.p12.enc"
// (Pkcs12Bundle), each an envelope under the vault key with label "meta" or
// "p12" and the upper-cased fingerprint as name. Before an entry file is
// replaced or removed, a copy goes to "certs/history" under
// "{FP}.{kind}.enc.{S}" (or "...{S}-{N}" when that name is taken). Callers
// hold the vault lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/cert_meta.hpp"
#include "util/json.hpp"
#include "vault/error.hpp"
#include "vault/vault.hpp"
#include "x509/certificate.hpp"

namespace vq::platform {
class FolderFlushes;
}

namespace vq::vault {

// The parsed facts of a certificate as kept in its vault entry.
struct CertSnapshot {
  std::string holder;
  std::optional<std::string> nif;
  std::optional<std::string> organization;
  std::optional<std::string> organization_id;
  x509::CertKind kind = x509::CertKind::Otro;
  x509::CertProvider provider = x509::CertProvider::Otro;
  std::string issuer_cn;
  std::string not_after;
  std::int64_t not_after_ts = 0;

  bool operator==(const CertSnapshot&) const = default;
};

CertSnapshot cert_snapshot_of(const x509::CertInfo& info);

// The keys of an entry that this version of the program does not know (a
// newer one wrote them), per object of the entry, as the file holds them
// (json::unknown_members; null for none). The entry's writer puts them back
// after the known keys of the same object, so a PC that writes the entry
// again loses none of them.
struct UnknownKeys {
  json::Json top = {};
  json::Json snapshot = {};
  json::Json meta = {};

  bool operator==(const UnknownKeys&) const = default;
};

struct VaultEntry {
  std::string fingerprint;  // upper-cased by every writer
  CertSnapshot snapshot;
  db::CertMeta meta;
  UnknownKeys unknown = {};

  bool operator==(const VaultEntry&) const = default;
};

// A certificate's PKCS#12 bytes (standard Base64) and the password that opens
// them. Both are secrets: wiped when the record is dropped.
struct Pkcs12Bundle {
  std::string p12_base64;
  std::string password;

  Pkcs12Bundle() = default;
  Pkcs12Bundle(std::string p12, std::string pw) : p12_base64(std::move(p12)), password(std::move(pw)) {}
  Pkcs12Bundle(const Pkcs12Bundle&) = default;
  Pkcs12Bundle(Pkcs12Bundle&&) = default;
  Pkcs12Bundle& operator=(const Pkcs12Bundle&) = default;
  Pkcs12Bundle& operator=(Pkcs12Bundle&&) = default;
  ~Pkcs12Bundle();
  bool operator==(const Pkcs12Bundle&) const = default;
};

json::Json cert_snapshot_to_json(const CertSnapshot& snapshot);
json::Json vault_entry_to_json(const VaultEntry& entry);
// Compact JSON text.
std::string vault_entry_json(const VaultEntry& entry);
std::string pkcs12_bundle_json(const Pkcs12Bundle& bundle);
json::Read<VaultEntry> vault_entry_from_json(std::string_view bytes);
json::Read<Pkcs12Bundle> pkcs12_bundle_from_json(std::string_view bytes);

inline constexpr std::string_view kMetaKind = "meta";
inline constexpr std::string_view kBundleKind = "p12";
inline constexpr std::string_view kMetaSuffix = ".meta.enc";

// The most bytes read of one file of the certs folder. A metadata entry is a
// few hundred bytes to a few KB; the largest the program writes (the texts
// and tags at their bounds, db::kMaxMetaTextBytes and db::kMaxTags, each
// character escaped) stays under this. A key bundle holds a PKCS#12 of at
// most the largest certificate file the program imports (10 MiB) in Base64.
// A larger file is damaged, found before anything of it is read.
inline constexpr long long kMaxEntryFileBytes = 512LL * 1024;
inline constexpr long long kMaxBundleFileBytes = 16LL * 1024 * 1024;

// A file of an entry's name that another PC or a sync program is still
// writing in place: an empty file, or one that fails to read, was changed
// less than this many seconds ago and held a version read whole before.
inline constexpr std::int64_t kArrivingSeconds = 60;

// The fingerprint that an entry file's name stands for: only the names the
// program writes ("{FP}.meta.enc", FP 64 upper-case hexadecimal digits) are
// entries. Every other name (an office program's lock file "~$...", a sync
// program's conflict copy or temporary file, a name that is not UTF-8) is
// no entry: none.
std::optional<std::string> entry_fingerprint_of_name(std::string_view name);

// A fingerprint text becomes a file name: one holding a path separator ("/"
// or "\") or NUL names no file of the vault and is refused everywhere.
bool fingerprint_file_safe(std::string_view fingerprint);

// vault_dir / "certs" / "{FP}.{kind}.enc" with the fingerprint upper-cased.
// The fingerprint must pass fingerprint_file_safe.
std::filesystem::path entry_path(const std::filesystem::path& vault_dir, std::string_view fingerprint,
                                 std::string_view kind);
std::filesystem::path history_dir(const std::filesystem::path& vault_dir);

// NotFound when there is no such file (or the fingerprint cannot name one),
// Tampered when it does not decrypt, UnknownFormat when the content is no
// valid record. A metadata entry whose own fingerprint is not the one of its
// file name counts as tampered.
std::expected<VaultEntry, VaultError> read_meta_entry(const OpenVault& vault, std::string_view fingerprint);
std::expected<Pkcs12Bundle, VaultError> read_bundle(const OpenVault& vault, std::string_view fingerprint);

// Archive the current file (if any), then replace it atomically. The file name
// comes from the entry's own fingerprint. Many writes of one operation share a
// batch: each file is flushed before its rename, the folder once at the end.
// Every writer of entries takes the leave that vault_identity_check gives.
std::expected<void, VaultError> write_meta_entry(const VaultWrite& to, const VaultEntry& entry,
                                                 platform::FolderFlushes* batch = nullptr);
std::expected<void, VaultError> write_bundle_entry(const VaultWrite& to, std::string_view fingerprint,
                                                   const Pkcs12Bundle& bundle,
                                                   platform::FolderFlushes* batch = nullptr);

// A push of this PC's metadata into an entry that is there: archives the
// current file and replaces it, but never creates it. False, with nothing
// written, when the entry is gone (removed meanwhile by another PC: the next
// pass takes the removal). On a folder that swaps files in one step the
// replacement cannot bring a removed entry back; on one that cannot (network
// shares), a removal that lands between the last look and the rename is seen
// by its bundle being gone, and the entry is removed again.
std::expected<bool, VaultError> update_meta_entry(const VaultWrite& to, const VaultEntry& entry,
                                                  platform::FolderFlushes* batch = nullptr);

// Copies the entry file into the history folder under the first free name;
// nothing to do when there is no such file. Never replaces a version, also
// not one that another PC writes at the same moment.
std::expected<void, VaultError> archive_previous_version(const VaultWrite& to, std::string_view fingerprint,
                                                         std::string_view kind);

// Every metadata entry of the vault, in the order the folder lists them
// (vault_entry_fingerprints, then read_meta_entries).
std::expected<std::vector<VaultEntry>, VaultError> list_vault_entries(const OpenVault& vault);

// The fingerprints of the metadata entry files that the "certs" folder lists,
// in its order; names that cannot come from a fingerprint are left out.
std::expected<std::vector<std::string>, VaultError> vault_entry_fingerprints(const OpenVault& vault);

// The metadata entries of those fingerprints, in that order. Other PCs write
// the folder at any time: an entry whose file is gone since the folder was
// read (removed by another PC) is left out, but when the "certs" folder
// itself is gone (the share cut off or unmounted) the result is the folder's
// access error. Any other entry that cannot be read fails the whole read.
std::expected<std::vector<VaultEntry>, VaultError> read_meta_entries(const OpenVault& vault,
                                                                     const std::vector<std::string>& fingerprints);

// A metadata entry that is listed but cannot be read: its file does not
// decrypt under this vault's key (damaged, half synced, or from another
// vault), holds no valid record, or cannot be read while its folder can.
struct UnreadEntry {
  std::string fingerprint;  // upper-cased
  VaultError error;
  std::string_view kind = kMetaKind;  // the file: metadata entry or key bundle

  // The error's text, naming the file.
  std::string text() const;
};

struct ReadableEntries {
  std::vector<VaultEntry> entries;  // in listing order
  std::vector<UnreadEntry> unread;  // in listing order
  // Of the entries that do not read now (named in unread, or still arriving),
  // the version this open vault last read whole, in listing order.
  std::vector<VaultEntry> earlier;
};

// Every metadata entry that can be read, in the order the folder lists them,
// and the ones that cannot, each named; such a file is left as it is. A file
// still arriving (kArrivingSeconds) is not named: it is read again at the
// next listing. Only the folder's own errors (it cannot be listed, or it is
// gone while being read) fail the whole read.
std::expected<ReadableEntries, VaultError> list_readable_vault_entries(const OpenVault& vault);

// The entry of a certificate whose one fault is its metadata's stamp past
// util::kLatestStamp (no writer of this program gives one), read as it is but
// for that stamp, which comes back as util::kLatestStamp; nullopt for an entry
// that cannot be read for any other reason, or can be read.
std::optional<VaultEntry> read_meta_entry_past_latest(const OpenVault& vault, std::string_view fingerprint);

// True when the key bundle file exists and is not a folder.
bool vault_bundle_exists(const std::filesystem::path& vault_dir, std::string_view fingerprint);

// True when the key bundle file is there and empty: another PC's copy that
// a sync program has not brought whole yet.
bool vault_bundle_arriving(const std::filesystem::path& vault_dir, std::string_view fingerprint);

// Stable order by snapshot.not_after_ts, smallest first.
void vault_entry_sort(std::vector<VaultEntry>& entries);

// Removes a certificate from the vault: both files are archived first, then
// removed (the metadata entry first, so that a cut never leaves an entry
// without its bundle); a missing file is no error. A fingerprint that is not 64
// hexadecimal digits (either case) is refused before any path is built.
std::expected<void, VaultError> vault_entry_remove(const VaultWrite& to, std::string_view fingerprint);

// The test seam of vault_entry_remove: called after both entry files are
// removed, before the last look for an entry put back meanwhile (an empty
// function: none).
void set_removal_step_for_tests(std::function<void()> step);

}  // namespace vq::vault

namespace vq::json {
template <>
struct JsonRead<vault::CertSnapshot> {
  static Read<vault::CertSnapshot> read(const Json& v);
};
template <>
struct JsonRead<vault::VaultEntry> {
  static Read<vault::VaultEntry> read(const Json& v);
};
template <>
struct JsonRead<vault::Pkcs12Bundle> {
  static Read<vault::Pkcs12Bundle> read(const Json& v);
};
}  // namespace vq::json
