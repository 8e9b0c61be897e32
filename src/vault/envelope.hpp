// The encrypted envelope of every vault file and transfer record:
// "VQV1", a 12-byte random nonce, the AES-256-GCM ciphertext and its 16-byte
// tag, with the associated data "{label}:{name}" binding it to what it is.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "vault/error.hpp"

namespace vq::vault {

inline constexpr std::string_view kEnvelopeMagic = "VQV1";
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kEnvelopeOverhead = 4 + kNonceSize + kTagSize;

// A 32-byte symmetric key, overwritten with zeros whenever it is dropped.
class VaultKey {
 public:
  static constexpr std::size_t kSize = 32;
  VaultKey() { bytes_.fill(0); }
  explicit VaultKey(std::span<const std::uint8_t, kSize> bytes);
  VaultKey(const VaultKey& other) : bytes_(other.bytes_) {}
  VaultKey& operator=(const VaultKey& other);
  VaultKey(VaultKey&& other) noexcept;
  VaultKey& operator=(VaultKey&& other) noexcept;
  ~VaultKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  bool operator==(const VaultKey& other) const;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Encrypts under a fresh random nonce; the result is plaintext.size() + 32 bytes.
util::Bytes envelope_encrypt(const VaultKey& key, std::string_view label, std::string_view name,
                             std::span<const std::uint8_t> plaintext);
inline util::Bytes envelope_encrypt(const VaultKey& key, std::string_view label, std::string_view name,
                                    std::string_view plaintext) {
  return envelope_encrypt(key, label, name, util::as_bytes(plaintext));
}

// The same envelope made in the text's own buffer, without a second buffer
// of its size: `framed` holds kEnvelopeHeaderSize bytes of any value, then
// the plaintext; they become the magic, the nonce and the ciphertext, and the
// tag is appended.
inline constexpr std::size_t kEnvelopeHeaderSize = 4 + kNonceSize;
void envelope_seal_in_place(const VaultKey& key, std::string_view label, std::string_view name, std::string& framed);

// The plaintext, or Tampered naming "{name}.{label}.enc" for anything that
// does not authenticate (too short, another magic, wrong key, label or name,
// any changed byte). No plaintext leaves this function unless the tag matched.
std::expected<util::Bytes, VaultError> envelope_decrypt(const VaultKey& key, std::string_view label,
                                                        std::string_view name, std::span<const std::uint8_t> envelope);

// The SHA-256 of a file's bytes as they are on disk (the whole envelope): two
// equal digests mean the same content, whatever the file's size, times or
// inode say.
using FileDigest = std::array<std::uint8_t, 32>;
FileDigest file_digest(std::span<const std::uint8_t> bytes);

// Encrypts the bytes with the vault key under (label, org_id) and writes them
// atomically to vault_dir / file_name; with `written`, the digest of the
// envelope written goes there.
// Written only with the leave that vault_identity_check gives (vault.hpp).
class VaultWrite;
std::expected<void, VaultError> shared_file_write(const VaultWrite& to, std::string_view file_name,
                                                  std::string_view label, std::span<const std::uint8_t> bytes,
                                                  FileDigest* written = nullptr);

// The same for a text framed for envelope_seal_in_place, sealed in place
// (`framed` then holds the envelope written).
std::expected<void, VaultError> shared_file_write_framed(const VaultWrite& to, std::string_view file_name,
                                                         std::string_view label, std::string& framed,
                                                         FileDigest* written = nullptr);

// The envelope of vault_dir / file_name as it is on disk, not opened; nullopt
// when the file (or a folder on its path) does not exist. Read as
// root_file_read reads: a link, anything but a regular file or a file beyond
// its bound is Tampered naming it. A write beyond the bound is refused.
std::expected<std::optional<util::Bytes>, VaultError> shared_file_read_envelope(const std::filesystem::path& vault_dir,
                                                                                std::string_view file_name);

// The decrypted content of vault_dir / file_name; nullopt when the file (or a
// folder on its path) does not exist.
std::expected<std::optional<util::Bytes>, VaultError> shared_file_read(const std::filesystem::path& vault_dir,
                                                                       const VaultKey& key, std::string_view org_id,
                                                                       std::string_view file_name,
                                                                       std::string_view label);

}  // namespace vq::vault
