/*
 * Reads and writes the vault header as JSON and turns the organisation password into the vault key
 * with Argon2id. Parsing and derivation are separate steps: a parsed header has the right shape,
 * but its costs are judged only when a key is derived. Derivation first checks the parameters and
 * decodes the salt, then picks libsodium or libargon2. Failures come back as UnknownFormat with
 * the reason in the detail.
 */
#include "vault/header.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cerrno>
#include <string>

#include "util/bytes.hpp"
#include "util/static_text.hpp"
#include "util/text.hpp"
#include "vault/array_form.hpp"

namespace vq::vault {

using detail::field;
using detail::read_record;
using json::Json;
using json::JsonError;
using json::Read;

// The salt is drawn anew on each call, so the same password gives unrelated keys in two vaults.
// Its 16 bytes become 24 Base64 characters, and with one lane they let libsodium do the
// derivation.
Kdf kdf_new() {
  return Kdf{"argon2id", kCreateMCost, kCreateTCost, kCreatePCost, util::base64_encode(util::random_bytes(kSaltSize))};
}

Json kdf_json(const Kdf& kdf) {
  Json o = Json::object();
  o["algorithm"] = kdf.algorithm;
  o["m_cost"] = kdf.m_cost;
  o["t_cost"] = kdf.t_cost;
  o["p_cost"] = kdf.p_cost;
  o["salt"] = kdf.salt;
  return o;
}

Read<Kdf> kdf_from_json(const Json& v) {
  return read_record(v, "Kdf", field(&Kdf::algorithm, "algorithm"), field(&Kdf::m_cost, "m_cost"),
                     field(&Kdf::t_cost, "t_cost"), field(&Kdf::p_cost, "p_cost"), field(&Kdf::salt, "salt"));
}

Json header_json(const Header& h) {
  Json o = Json::object();
  o["version"] = h.version;
  o["kdf"] = kdf_json(h.kdf);
  o["org_id"] = h.org_id;
  o["created_at"] = h.created_at;
  o["check"] = h.check;
  return o;
}

std::string vault_header_text(const Header& header) { return json::write_pretty(header_json(header)); }

// Text that does not parse returns the parser's own error. The version is read but not compared
// with anything here, so a caller that cares must check it.
Read<Header> vault_header_from_json(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::unexpected(doc.error());
  return read_record(*doc, "Header", field(&Header::version, "version"), field(&Header::kdf, "kdf"),
                     field(&Header::org_id, "org_id"), field(&Header::created_at, "created_at"),
                     field(&Header::check, "check"));
}

namespace {

// The costs' bounds as the errors name them; the memory costs are in KiB.
constexpr std::uint32_t kKiBPerMiB = 1024;
// The figures in these texts are built from the limits, so changing a limit changes its message:
// 262144 / 1024 gives 256 MiB.
constexpr std::string_view kTooMuchMemoryText = util::static_text<[] {
  return util::TextBuilder{} << "coste de memoria por encima de " << kMaxMCost / kKiBPerMiB << " MiB";
}>;
constexpr std::string_view kTooManyPassesText =
    util::static_text<[] { return util::TextBuilder{} << "más de " << kMaxTCost << " pasadas"; }>;
constexpr std::string_view kTooMuchMemoryTimesPassesText = util::static_text<[] {
  return util::TextBuilder{} << "memoria por pasadas por encima de " << kMaxCostTimes << " veces "
                             << kCreateMCost / kKiBPerMiB << " MiB con " << kCreateTCost << " pasadas";
}>;
constexpr std::string_view kTooManyThreadsText =
    util::static_text<[] { return util::TextBuilder{} << "más de " << kMaxPCost << " hilos"; }>;

std::unexpected<VaultError> argon2_failure(std::string_view why) {
  return std::unexpected(VaultError::unknown_format("argon2: " + std::string(why)));
}

// The parameters checked in the order of their errors; the decoded salt.
std::expected<util::Bytes, VaultError> checked_salt(const Kdf& kdf, std::string_view password) {
  auto params = [](std::string_view why) {
    return std::unexpected(VaultError::unknown_format("parámetros argon2: " + std::string(why)));
  };
  // The algorithm and the salt's encoding come first, so a header wrong in several ways reports
  // those before any cost.
  if (kdf.algorithm != "argon2id") return std::unexpected(VaultError::unknown_format("kdf distinto de argon2id"));
  auto salt = util::base64_decode(kdf.salt);
  if (!salt) return std::unexpected(VaultError::unknown_format("salt"));
  if (kdf.m_cost < 8) return params("memory cost is too small");
  if (kdf.p_cost < 1) return params("not enough threads");
  if (kdf.p_cost > 16777215) return params("too many threads");
  // Argon2 needs at least 8 KiB for each lane: with p_cost 4, an m_cost of 31 is refused and 32
  // passes.
  if (static_cast<std::uint64_t>(kdf.m_cost) < 8ull * kdf.p_cost) return params("memory cost is too small");
  if (kdf.t_cost < 1) return params("time cost is too small");
  // Bounds against a header edited to freeze or exhaust this PC.
  if (kdf.m_cost > kMaxMCost) return params(kTooMuchMemoryText);
  if (kdf.t_cost > kMaxTCost) return params(kTooManyPassesText);
  // Both costs can be within their own bounds and still be too much together: 131072 KiB with 6
  // passes is exactly the limit of 786432, with 7 passes it is 917504 and refused.
  if (static_cast<std::uint64_t>(kdf.m_cost) * kdf.t_cost > kMaxMTCost) return params(kTooMuchMemoryTimesPassesText);
  if (kdf.p_cost > kMaxPCost) return params(kTooManyThreadsText);
  // Argon2 holds the password length in 32 bits.
  if (password.size() > 0xFFFFFFFFull) return argon2_failure("password is too long");
  return std::move(*salt);
}

bool sodium_ready() {
  // Initialised once, on first use; a failure is remembered too, and every later derivation then
  // goes to libargon2.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// libsodium computes Argon2id with one lane and a salt of its fixed size
// only; it uses the processor's vector instructions where libargon2, as the
// system builds it, does not.
bool libsodium_serves(const Kdf& kdf, std::size_t salt_size) {
  return kdf.p_cost == 1 && salt_size == crypto_pwhash_argon2id_SALTBYTES && sodium_ready();
}

// The salt's length is not checked before this call, so one under 8 bytes is turned down by the
// library and reported as too short.
std::expected<VaultKey, VaultError> with_libargon2(const Kdf& kdf, std::string_view password, const util::Bytes& salt) {
  VaultKey key;
  const int rc = argon2id_hash_raw(kdf.t_cost, kdf.m_cost, kdf.p_cost, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), VaultKey::kSize);
  if (rc == ARGON2_OK) return key;
  switch (rc) {
    case ARGON2_SALT_TOO_SHORT:
      return argon2_failure("salt is too short");
    case ARGON2_SALT_TOO_LONG:
      return argon2_failure("salt is too long");
    case ARGON2_PWD_TOO_LONG:
      return argon2_failure("password is too long");
    case ARGON2_MEMORY_ALLOCATION_ERROR:
      return argon2_failure("out of memory");
    default:
      return argon2_failure(argon2_error_message(rc));
  }
}

std::expected<VaultKey, VaultError> with_libsodium(const Kdf& kdf, std::string_view password, const util::Bytes& salt) {
  VaultKey key;
  // libsodium tells lack of memory from other refusals only through errno, so a stale ENOMEM from
  // an earlier call must be cleared first.
  errno = 0;
  if (crypto_pwhash_argon2id(key.data(), VaultKey::kSize, password.data(), password.size(), salt.data(), kdf.t_cost,
                             static_cast<std::size_t>(kdf.m_cost) * 1024u,
                             crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0) {
    return key;
  }
  if (errno == ENOMEM) return argon2_failure("out of memory");
  // Anything else libsodium refuses, libargon2 computes or names.
  return with_libargon2(kdf, password, salt);
}

}  // namespace

std::expected<VaultKey, VaultError> derive_vault_key_with(Argon2Library library, const Kdf& kdf,
                                                          std::string_view password) {
  // Checked before the library is chosen, so the same parameters are refused with the same text
  // whichever one would compute the key.
  auto salt = checked_salt(kdf, password);
  if (!salt) return std::unexpected(std::move(salt.error()));
  if (library == Argon2Library::Libsodium && libsodium_serves(kdf, salt->size())) {
    return with_libsodium(kdf, password, *salt);
  }
  return with_libargon2(kdf, password, *salt);
}

std::expected<VaultKey, VaultError> derive_vault_key(const Kdf& kdf, std::string_view password) {
  return derive_vault_key_with(Argon2Library::Libsodium, kdf, password);
}

}  // namespace vq::vault
