/*
 * Reads minisign key and signature texts into fixed-size arrays and checks Ed25519 signatures over
 * them with OpenSSL. Both parsers split the text into lines, decode the Base64 ones and test their
 * length before copying by offset. Verification first compares key ids, then checks the package
 * signature over the raw bytes or their digest, and last the global signature over the trusted
 * comment. The comment check can also run alone, before there is a package.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "util/bytes.hpp"

namespace vq::updater {

namespace {

// The blank at the end belongs to both prefixes: a line without it is refused, and the trusted
// text kept starts right after it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

UpdateError key_error(std::string detail) { return {UpdateErrorKind::PublicKey, std::move(detail)}; }
UpdateError sig_error(std::string detail) { return {UpdateErrorKind::Signature, std::move(detail)}; }

// Lines ended by "\n" (a "\r" before it is dropped); a last line without its
// end counts too, an empty last piece does not.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
std::string id_hex(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::array<std::uint8_t, 8> reversed{};
  std::reverse_copy(id.begin(), id.end(), reversed.begin());
  return util::hex_upper(reversed);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// False stands for a failed OpenSSL setup as well as for a signature that does not match, so
// callers report both with the same error.
bool ed25519_verify(const MinisignKey& key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // named here. For the prehashed form the BLAKE2b-512 result is simply passed in as the message.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may also return a negative value on errors, which would count
  // as true if converted to bool.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::expected<std::array<std::uint8_t, 64>, UpdateError> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::unexpected(sig_error("no se ha podido calcular el resumen BLAKE2b-512"));
  }
  return digest;
}

// The id only tells which key was meant and proves nothing by itself. Testing it first gives
// WrongKey with both ids instead of a plain signature mismatch.
std::expected<void, UpdateError> same_key(const MinisignKey& key, const MinisignSignature& sig) {
  if (sig.key_id != key.key_id) {
    return std::unexpected(
        UpdateError{UpdateErrorKind::WrongKey, "clave " + sig.key_id_text() + ", se esperaba " + key.id_text()});
  }
  return {};
}

}  // namespace

std::string MinisignKey::id_text() const { return id_hex(key_id); }
std::string MinisignSignature::key_id_text() const { return id_hex(key_id); }

std::expected<MinisignKey, UpdateError> parse_minisign_key(std::string_view text) {
  const auto lines = lines_of(text);
  // The count is exact: one line end after the key is fine, but an extra blank line makes three
  // lines and is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(key_error("se esperan dos líneas: un comentario y la clave"));
  }
  const auto raw = util::base64_decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The fixed offsets below rely on this
  // test.
  if (!raw || raw->size() != 42) return std::unexpected(key_error("la línea de la clave no es Base64 de 42 bytes"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(key_error("no es una clave Ed25519"));
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

// Two layers of Base64: the outer one wraps the whole two-line text, the inner one is the key line
// itself.
std::expected<MinisignKey, UpdateError> parse_minisign_key_base64(std::string_view base64) {
  const auto text = util::base64_decode(base64);
  if (!text) return std::unexpected(key_error("no es Base64"));
  return parse_minisign_key(util::as_text(*text));
}

std::expected<MinisignSignature, UpdateError> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(
        sig_error("se esperan cuatro líneas: comentario, firma, comentario de confianza y firma global"));
  }
  const auto raw = util::base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the offsets 2 and 10 below
  // follow from that.
  if (!raw || raw->size() != 74) return std::unexpected(sig_error("la línea de la firma no es Base64 de 74 bytes"));
  MinisignSignature sig;
  // Only the case of the second letter separates the two forms, and it decides what
  // verify_minisign passes to Ed25519.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return std::unexpected(sig_error("algoritmo de firma desconocido"));
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Kept byte for byte, trailing blanks included, because the global signature covers exactly this
  // text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = util::base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(sig_error("la firma global no es Base64 de 64 bytes"));
  }
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

// The signed message is the 64 signature bytes followed directly by the comment, so a comment of
// 20 bytes makes a message of 84. Including the signature ties the comment to it: a comment taken
// from another signature fails.
std::expected<void, UpdateError> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig) {
  if (auto same = same_key(key, sig); !same) return same;
  std::vector<std::uint8_t> signed_text(sig.signature.begin(), sig.signature.end());
  signed_text.insert(signed_text.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key, sig.global_signature, signed_text)) {
    return std::unexpected(sig_error("el comentario de confianza no es el firmado"));
  }
  return {};
}

std::expected<void, UpdateError> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 std::span<const std::uint8_t> data) {
  if (auto same = same_key(key, sig); !same) return same;
  bool valid = false;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_verify(key, sig.signature, *digest);
  } else {
    valid = ed25519_verify(key, sig.signature, data);
  }
  if (!valid) return std::unexpected(sig_error("el paquete no es el firmado"));
  // Success therefore needs both signatures to match, the one over the package and the one over
  // the comment.
  return verify_trusted_comment(key, sig);
}

}  // namespace vq::updater
