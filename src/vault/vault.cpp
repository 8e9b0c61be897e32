/*
 * Creates a vault folder, opens one with its password, and checks that the folder still holds the
 * vault that was unlocked. Creation encrypts a fixed text under the derived key and stores it in
 * the header. Opening derives the key again from the header's Kdf and accepts the password only if
 * that text comes back. The identity check reads the header afresh and compares it with the
 * unlocked one before it gives a VaultWrite.
 */
#include "vault/vault.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/dir_fd.hpp"
#include "vault/files.hpp"
#include "vault/root_files.hpp"

namespace vq::vault {

namespace fs = std::filesystem;

fs::path vault_dir_of(std::string_view folder) { return fs::path(std::string(folder)) / std::string(kVaultDirName); }

fs::path vault_header_path(std::string_view folder) { return vault_dir_of(folder) / std::string(kHeaderFileName); }

namespace {

// Splits on '/' and drops empty pieces, with "/" itself as the first component of an absolute
// path: "/a//b/./c/" gives "/", "a", "b", "c". Nothing is resolved on disk, so ".." stays a
// component and "./a" differs from "a".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string s = p.string();
  const bool absolute = !s.empty() && s[0] == '/';
  if (absolute) out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    const auto j = s.find('/', i);
    const auto end = j == std::string::npos ? s.size() : j;
    std::string piece = s.substr(i, end - i);
    // "." counts only as the first component of a relative path.
    if (!piece.empty() && !(piece == "." && !out.empty()) && !(piece == "." && absolute)) out.push_back(piece);
    i = end + 1;
  }
  return out;
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::size_t remove_stale_vault_temporaries(const fs::path& vault_dir, std::int64_t now) {
  const std::size_t removed = remove_stale_temporaries(vault_dir, now);
  // Never listed through a link in place of one of them.
  if (!vault_folders_open(vault_dir)) return removed;
  return removed + remove_stale_temporaries(certs_folder_path(vault_dir), now) +
         remove_stale_temporaries(history_folder_path(vault_dir), now);
}

bool vault_password_long_enough(std::string_view password) {
  std::size_t pos = 0, count = 0;
  // Stops at the eighth character, so a long password is not walked to its end. Bytes do not
  // count: "ññññ" is 8 bytes but 4 characters, and is too short.
  while (pos < password.size() && count < kMinPasswordChars) {
    util::utf8_next(password, pos);
    ++count;
  }
  return count >= kMinPasswordChars;
}

std::expected<OpenVault, VaultError> vault_create_files(std::string_view folder, std::string_view password) {
  Kdf kdf = kdf_new();
  const fs::path header_path = vault_header_path(folder);
  std::error_code ec;
  // symlink_status does not follow links, so a link with a missing target also counts as an
  // existing header.
  if (fs::exists(fs::symlink_status(header_path, ec))) return std::unexpected(VaultError::already_exists());
  fs::create_directories(vault_dir_of(folder) / std::string(kCertsDirName), ec);
  if (ec) return std::unexpected(vault_io_error(ec));

  auto key = derive_vault_key(kdf, password);
  if (!key) return std::unexpected(key.error());
  Header header;
  header.version = 1;
  header.kdf = std::move(kdf);
  header.org_id = util::random_hex(16);
  header.created_at = util::system_time_unix_seconds();
  // The org_id is bound into the encryption, so it must be set before this line and be the same
  // when the check is decrypted on opening.
  header.check = util::base64_encode(envelope_encrypt(*key, "check", header.org_id, kKeyCheck));

  const std::string text = vault_header_text(header);
  // Never replaces: a vault that another PC created meanwhile keeps its header.
  auto written = file_write_new(header_path, util::as_bytes(text));
  if (!written) return std::unexpected(written.error());
  return OpenVault{vault_dir_of(folder), std::move(header), std::move(*key)};
}

std::expected<OpenVault, VaultError> vault_open_with_password(std::string_view folder, std::string_view password) {
  auto raw = root_file_read(vault_dir_of(folder), kHeaderFileName);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::unexpected(VaultError::no_vault());
  auto header = vault_header_from_json(util::as_text(**raw));
  if (!header) return std::unexpected(VaultError::unknown_format(header.error().display()));
  // Tested before the key is derived, so that a vault of another version is reported as such and
  // not as a wrong password.
  if (header->version != 1) {
    return std::unexpected(
        VaultError::unknown_format("versión " + std::to_string(header->version) + " (esta app entiende la 1)"));
  }
  auto key = derive_vault_key(header->kdf, password);
  if (!key) return std::unexpected(key.error());
  auto check = util::base64_decode(header->check);
  if (!check) return std::unexpected(VaultError::unknown_format("check"));
  auto plain = envelope_decrypt(*key, "check", header->org_id, *check);
  // A failed decryption and a text other than kKeyCheck give the same error: both mean that the
  // key is not the one the vault was created with.
  if (!plain || util::as_text(*plain) != kKeyCheck) return std::unexpected(VaultError::wrong_password());
  OpenVault vault{vault_dir_of(folder), std::move(*header), std::move(*key)};
  if (auto opened = vault_folders_open(vault.dir); !opened) return std::unexpected(opened.error());
  remove_stale_vault_temporaries(vault.dir, util::system_time_unix_seconds());
  return vault;
}

std::expected<VaultWrite, VaultError> vault_identity_check(const OpenVault& vault) {
  auto raw = root_file_read(vault.dir, kHeaderFileName);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // When opening, a missing header means that there is no vault; here a vault was already open, so
  // its absence is an access error.
  if (!*raw) return std::unexpected(vault_io_errno(ENOENT));
  auto header = vault_header_from_json(util::as_text(**raw));
  if (!header) return std::unexpected(VaultError::tampered(std::string(kHeaderFileName)));
  // The kdf is compared too, since the unlocked key was derived with it. The version and the
  // creation time are not compared.
  if (header->org_id != vault.header.org_id || header->check != vault.header.check || header->kdf != vault.header.kdf)
    return std::unexpected(VaultError::io(std::string(kOtherVaultText)));
  return VaultWrite(vault);
}

}  // namespace vq::vault
