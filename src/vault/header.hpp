// The vault header "vault.json" and the key derivation from the
// organisation password (Argon2id).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "vault/envelope.hpp"
#include "vault/error.hpp"
#include "vault/root_files.hpp"

namespace vq::vault {

inline constexpr std::string_view kVaultDirName = "velmoranquist";
inline constexpr std::string_view kHeaderFileName = kHeaderFile.name;
inline constexpr std::string_view kCertsDirName = "certs";
inline constexpr std::string_view kHistoryDirName = "history";

// Encrypted under the derived key, it proves the password on opening. Fixed
// for every vault and transfer file: changing it would make them unreadable.
inline constexpr std::string_view kKeyCheck = "velmoranquist-vault-check-v01";
static_assert(kKeyCheck.size() == 29);

// Key-derivation costs of new vaults and transfer files.
inline constexpr std::uint32_t kCreateMCost = 65536;  // KiB: 64 MiB
inline constexpr std::uint32_t kCreateTCost = 3;
inline constexpr std::uint32_t kCreatePCost = 1;
inline constexpr std::size_t kSaltSize = 16;

// Upper bounds of costs read from a file: a header on a share anyone can edit,
// or a transfer file from anywhere, must not make the program freeze or run
// out of memory. Four times this program's own costs: the memory (256 MiB),
// the passes (12), and the two together (memory times passes, as 256 MiB with
// 3 passes or 64 MiB with 12).
inline constexpr std::uint32_t kMaxCostTimes = 4;
inline constexpr std::uint32_t kMaxMCost = kMaxCostTimes * kCreateMCost;  // KiB: 256 MiB
inline constexpr std::uint32_t kMaxTCost = kMaxCostTimes * kCreateTCost;
inline constexpr std::uint64_t kMaxMTCost = std::uint64_t{kMaxCostTimes} * kCreateMCost * kCreateTCost;
inline constexpr std::uint32_t kMaxPCost = 64;

struct Kdf {
  std::string algorithm;  // "argon2id"
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  std::string salt;  // standard Base64 of the salt bytes

  bool operator==(const Kdf&) const = default;
};

// The creation parameters with 16 fresh random bytes of salt.
Kdf kdf_new();

struct Header {
  std::uint32_t version = 1;
  Kdf kdf;
  std::string org_id;
  std::int64_t created_at = 0;
  std::string check;  // standard Base64 of the key-check envelope

  bool operator==(const Header&) const = default;
};

// The kdf object, keys in declaration order.
json::Json kdf_json(const Kdf& kdf);
// Reads an object (unknown keys skipped) or an array of the five values.
json::Read<Kdf> kdf_from_json(const json::Json& value);

json::Json header_json(const Header& header);
// The text of "vault.json": two-space indentation, no final line break.
std::string vault_header_text(const Header& header);
json::Read<Header> vault_header_from_json(std::string_view bytes);

// The 32-byte key, or UnknownFormat for parameters that are not Argon2id,
// are out of range or fail the computation. One lane with a 16-byte salt (the
// case of every vault and transfer file the program creates) is computed by
// libsodium, any other by libargon2; both give the same bytes.
std::expected<VaultKey, VaultError> derive_vault_key(const Kdf& kdf, std::string_view password);

// The same with the library chosen: Libsodium where it serves (one lane, a
// 16-byte salt), else libargon2; Libargon2 always libargon2. For comparing them.
enum class Argon2Library { Libsodium, Libargon2 };
std::expected<VaultKey, VaultError> derive_vault_key_with(Argon2Library library, const Kdf& kdf,
                                                          std::string_view password);

}  // namespace vq::vault

template <>
struct vq::json::JsonRead<vq::vault::Kdf> {
  static Read<vq::vault::Kdf> read(const Json& v) { return vq::vault::kdf_from_json(v); }
};
