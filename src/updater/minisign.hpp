// Minisign public keys and signatures, verified with OpenSSL's Ed25519: the
// legacy form "Ed" signs the file itself, the form "ED" its BLAKE2b-512
// digest; both carry a trusted comment whose global signature covers the
// signature and the comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace vq::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};  // as stored (little-endian)
  std::array<std::uint8_t, 32> public_key{};

  // The key id as minisign prints it: 16 upper-case hexadecimal digits.
  std::string id_text() const;
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  std::string key_id_text() const;
};

// The two-line public-key text ("untrusted comment: ..." and the key line).
std::expected<MinisignKey, UpdateError> parse_minisign_key(std::string_view text);
// The configured form: Base64 of that text.
std::expected<MinisignKey, UpdateError> parse_minisign_key_base64(std::string_view base64);

// The four-line signature text of a ".minisig" file.
std::expected<MinisignSignature, UpdateError> parse_minisign_signature(std::string_view text);

// The signature was made with this key, and its trusted comment is the one
// that was signed. Needs no package: the manifest's claims are checked with
// it before anything is downloaded.
std::expected<void, UpdateError> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig);

// The package is the one signed (the trusted comment checked too).
std::expected<void, UpdateError> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::span<const std::uint8_t> data);

}  // namespace vq::updater
