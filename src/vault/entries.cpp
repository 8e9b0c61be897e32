#include "vault/entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <utility>

#include "util/bytes.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"
#include "vault/dir_fd.hpp"
#include "vault/entry_files.hpp"
#include "vault/envelope.hpp"
#include "vault/files.hpp"
#include "vault/transfer.hpp"

namespace vq::vault {

namespace fs = std::filesystem;
namespace detail {

std::string upper(std::string_view fp) { return util::ascii_uppercase(fp); }

const VaultError& invalid_fingerprint() {
  static const VaultError e = VaultError::unknown_format(
      "huella de certificado no válida: contiene un separador de carpetas o un carácter nulo");
  return e;
}

std::string entry_file_name(std::string_view fp, std::string_view kind) {
  std::string name;
  name.reserve(fp.size() + kind.size() + 5);
  name.append(fp).push_back('.');
  name.append(kind).append(".enc");
  return name;
}

// The most bytes read of an entry file of that kind.
long long entry_read_bound(std::string_view kind) {
  return kind == kBundleKind ? kMaxBundleFileBytes : kMaxEntryFileBytes;
}

std::expected<util::Bytes, VaultError> read_entry_plaintext(const OpenVault& vault, const std::string& fp,
                                                            std::string_view kind, int folder_fd) {
  if (!fingerprint_file_safe(fp)) return std::unexpected(VaultError::not_found(fp));
  const long long bound = entry_read_bound(kind);
  // A read of one file by its path (an export or backup reads thousands) opens
  // the folders only when none is held yet: a held folder is no link.
  if (folder_fd < 0 && !vault_certs_held(vault.dir)) {
    if (auto opened = vault_folders_open(vault.dir); !opened) return std::unexpected(opened.error());
  }
  auto raw = folder_fd >= 0 ? read_whole_file_at(folder_fd, entry_file_name(fp, kind), bound)
                            : read_whole_file(entry_path(vault.dir, fp, kind), true, bound);
  if (!raw) {
    if (is_missing_errno(raw.error())) return std::unexpected(VaultError::not_found(fp));
    // Larger than anything the program writes: damaged, and not read.
    if (raw.error() == EFBIG) return std::unexpected(VaultError::tampered(entry_file_name(fp, kind)));
    return std::unexpected(vault_io_errno(raw.error()));
  }
  return envelope_decrypt(vault.key, kind, fp, *raw);
}

std::expected<VaultEntry, VaultError> read_meta_entry_in(const OpenVault& vault, std::string_view fingerprint,
                                                         int folder_fd, util::Bytes* plain_out) {
  const std::string fp = upper(fingerprint);
  auto plain = read_entry_plaintext(vault, fp, kMetaKind, folder_fd);
  if (!plain) return std::unexpected(plain.error());
  auto entry = vault_entry_from_json(util::as_text(*plain));
  if (!entry) return std::unexpected(VaultError::unknown_format(entry.error().display()));
  // An entry that claims another certificate than its file name would be
  // written back under that other name by whoever stores it again.
  if (!util::ascii_eq_ignore_case(entry->fingerprint, fp)) {
    return std::unexpected(VaultError::tampered(fp + std::string(kMetaSuffix)));
  }
  // More tags or text than any record of the program holds.
  if (!db::cert_meta_within_bounds(entry->meta))
    return std::unexpected(VaultError::tampered(fp + std::string(kMetaSuffix)));
  if (plain_out) *plain_out = std::move(*plain);
  return std::move(*entry);
}

}  // namespace detail

using detail::upper;

namespace {

std::expected<void, VaultError> write_entry(const VaultWrite& to, const std::string& fp, std::string_view kind,
                                            std::string_view plaintext, platform::FolderFlushes* batch) {
  const OpenVault& vault = to.vault();
  if (!fingerprint_file_safe(fp)) return std::unexpected(detail::invalid_fingerprint());
  if (auto archived = archive_previous_version(to, fp, kind); !archived) return archived;
  auto envelope = envelope_encrypt(vault.key, kind, fp, plaintext);
  return file_write_atomic(entry_path(vault.dir, fp, kind), envelope, batch);
}

}  // namespace

bool fingerprint_file_safe(std::string_view fp) { return fp.find_first_of(std::string_view("/\\\0", 3)) == fp.npos; }

fs::path entry_path(const fs::path& vault_dir, std::string_view fingerprint, std::string_view kind) {
  return certs_folder_path(vault_dir) / detail::entry_file_name(upper(fingerprint), kind);
}

fs::path history_dir(const fs::path& vault_dir) { return history_folder_path(vault_dir); }

std::expected<VaultEntry, VaultError> read_meta_entry(const OpenVault& vault, std::string_view fingerprint) {
  return detail::read_meta_entry_in(vault, fingerprint, -1);
}

std::optional<VaultEntry> read_meta_entry_past_latest(const OpenVault& vault, std::string_view fingerprint) {
  const std::string fp = upper(fingerprint);
  auto plain = detail::read_entry_plaintext(vault, fp, kMetaKind);
  if (!plain) return std::nullopt;
  auto doc = json::parse_strict(util::as_text(*plain));
  if (!doc || !doc->is_object() || !doc->contains("meta") || !(*doc)["meta"].is_object()) return std::nullopt;
  json::Json& meta = (*doc)["meta"];
  if (!meta.contains("updated_at")) return std::nullopt;
  const json::Json& at = meta["updated_at"];
  const bool past = at.is_number_unsigned() ? at.get<std::uint64_t>() > static_cast<std::uint64_t>(util::kLatestStamp)
                                            : at.is_number_integer() && at.get<std::int64_t>() > util::kLatestStamp;
  if (!past) return std::nullopt;
  meta["updated_at"] = util::kLatestStamp;
  auto entry = json::read_as<VaultEntry>(*doc);
  if (!entry || !util::ascii_eq_ignore_case(entry->fingerprint, fp)) return std::nullopt;
  return std::move(*entry);
}

std::expected<Pkcs12Bundle, VaultError> read_bundle(const OpenVault& vault, std::string_view fingerprint) {
  const std::string fp = upper(fingerprint);
  auto plain = detail::read_entry_plaintext(vault, fp, kBundleKind);
  if (!plain) return std::unexpected(plain.error());
  auto bundle = pkcs12_bundle_from_json(util::as_text(*plain));
  util::secure_zero(*plain);
  if (!bundle) return std::unexpected(VaultError::unknown_format(bundle.error().display()));
  return std::move(*bundle);
}

std::expected<void, VaultError> write_meta_entry(const VaultWrite& to, const VaultEntry& entry,
                                                 platform::FolderFlushes* batch) {
  return write_entry(to, upper(entry.fingerprint), kMetaKind, vault_entry_json(entry), batch);
}

std::expected<void, VaultError> write_bundle_entry(const VaultWrite& to, std::string_view fingerprint,
                                                   const Pkcs12Bundle& bundle, platform::FolderFlushes* batch) {
  std::string text = pkcs12_bundle_json(bundle);
  auto r = write_entry(to, upper(fingerprint), kBundleKind, text, batch);
  util::secure_zero(text);
  return r;
}

std::expected<bool, VaultError> update_meta_entry(const VaultWrite& to, const VaultEntry& entry,
                                                  platform::FolderFlushes* batch) {
  const OpenVault& vault = to.vault();
  const std::string fp = upper(entry.fingerprint);
  if (!fingerprint_file_safe(fp)) return std::unexpected(detail::invalid_fingerprint());
  if (auto opened = vault_folders_open(vault.dir); !opened) return std::unexpected(opened.error());
  // Whether the certificate has its key bundle now: on a folder that cannot
  // swap files, the bundle gone after the write tells of a removal that ran
  // between the last look at the entry and its rename.
  const bool had_bundle = vault_bundle_exists(vault.dir, fp);
  const fs::path path = entry_path(vault.dir, fp, kMetaKind);
  auto archived = detail::archive_current(vault.dir, fp, kMetaKind);
  if (!archived) return std::unexpected(archived.error());
  if (!*archived) {
    // No entry file: removed, unless the folder went away (a share cut off),
    // which is the folder's error.
    struct stat st {};
    if (::stat(path.parent_path().c_str(), &st) != 0) return std::unexpected(vault_io_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(vault_io_errno(ENOTDIR));
    return false;
  }
  auto envelope = envelope_encrypt(vault.key, kMetaKind, fp, vault_entry_json(entry));
  auto put = file_replace_existing(path, envelope, batch);
  if (!put) return std::unexpected(put.error());
  if (!*put) return false;
  if (**put == platform::Replaced::AfterCheck && had_bundle && !vault_bundle_exists(vault.dir, fp)) {
    // The removal stands: the entry this write put back goes again (its
    // previous version is in the history already).
    if (::unlink(path.c_str()) != 0 && !is_missing_errno(errno)) return std::unexpected(vault_io_errno(errno));
    return false;
  }
  return true;
}

bool vault_bundle_exists(const fs::path& vault_dir, std::string_view fingerprint) {
  if (!fingerprint_file_safe(fingerprint)) return false;
  std::error_code ec;
  const auto st = fs::status(entry_path(vault_dir, fingerprint, kBundleKind), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

namespace {

std::function<void()>& removal_step_seam() {
  static std::function<void()> seam;
  return seam;
}

}  // namespace

void set_removal_step_for_tests(std::function<void()> step) { removal_step_seam() = std::move(step); }

std::expected<void, VaultError> vault_entry_remove(const VaultWrite& to, std::string_view fingerprint) {
  const OpenVault& vault = to.vault();
  const std::string fp = upper(fingerprint);
  // Only a certificate's digest names entry files that may be removed; the
  // check comes before any path is built from the text.
  if (!fingerprint_is_sha256_hex(fp)) {
    return std::unexpected(VaultError::unknown_format(std::string(kBadFingerprintText)));
  }
  for (auto kind : {kMetaKind, kBundleKind}) {
    if (auto r = archive_previous_version(to, fp, kind); !r) return r;
  }
  for (auto kind : {kMetaKind, kBundleKind}) {
    const auto path = entry_path(vault.dir, fp, kind);
    if (::unlink(path.c_str()) != 0 && !is_missing_errno(errno)) return std::unexpected(vault_io_errno(errno));
  }
  if (const auto& seam = removal_step_seam()) seam();
  // On a folder that cannot swap files, another PC's metadata push that saw
  // the entry just before the first removal may have renamed its copy in
  // place just after it: with the bundle gone now, that copy goes too, so no
  // entry is left without its bundle. (That push, finding the bundle gone,
  // removes it as well; whichever comes last finds nothing.)
  const auto meta = entry_path(vault.dir, fp, kMetaKind);
  struct stat st {};
  if (::lstat(meta.c_str(), &st) == 0) {
    if (auto r = archive_previous_version(to, fp, kMetaKind); !r) return r;
    if (::unlink(meta.c_str()) != 0 && !is_missing_errno(errno)) return std::unexpected(vault_io_errno(errno));
  }
  return {};
}

}  // namespace vq::vault
