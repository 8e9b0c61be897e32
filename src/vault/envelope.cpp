/*
 * Encrypts and authenticates bytes under a vault key with AES-256-GCM, and keeps shared files in
 * that form. An envelope is the magic, the nonce, the ciphertext and the tag, in that order; label
 * and name are authenticated with it but not stored, so decryption must be given the same two.
 * Writing a shared file seals it, checks that the result fits and then writes it atomically, while
 * reading goes the other way with the org id as the name. Failing library calls are faults,
 * whereas an envelope that does not verify is an ordinary error.
 */
#include "vault/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "util/fault.hpp"
#include "vault/files.hpp"
#include "vault/root_files.hpp"
#include "vault/vault.hpp"

namespace vq::vault {

VaultKey::VaultKey(std::span<const std::uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

VaultKey& VaultKey::operator=(const VaultKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

// The bytes live inside the object, so a move is a copy; wiping the source leaves the key in one
// place.
VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) { util::secure_zero(other.bytes_); }

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
  // Without this test, moving a key onto itself would wipe it.
  if (this != &other) {
    bytes_ = other.bytes_;
    util::secure_zero(other.bytes_);
  }
  return *this;
}

VaultKey::~VaultKey() { util::secure_zero(bytes_); }

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a key matched.
bool VaultKey::operator==(const VaultKey& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Label "meta" and name "ab12" give "meta:ab12". Both directions must build this text identically,
// or the tag of existing envelopes no longer verifies.
std::string associated_data(std::string_view label, std::string_view name) {
  std::string ad;
  ad.reserve(label.size() + 1 + name.size());
  ad.append(label).push_back(':');
  ad.append(name);
  return ad;
}

// AES-256-GCM fetched once: a cipher named at each envelope is looked up in
// the provider's tables every time (thousands of entries at every list).
const EVP_CIPHER* aes_256_gcm() {
  // Initialised once even when several threads arrive together, and kept for the life of the
  // process.
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!c) util::fault("AES-256-GCM is not available");
    return c;
  }();
  return cipher;
}

// OpenSSL takes int lengths; whole files held in memory stay far below.
int checked_int(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) util::fault("envelope larger than 2 GiB");
  return static_cast<int>(n);
}

// Writes the magic and a fresh nonce at `header`, the ciphertext of the
// plaintext at `ct` (which may be the plaintext itself) and the tag after it.
void seal(const VaultKey& key, std::string_view label, std::string_view name, std::span<const std::uint8_t> plaintext,
          std::uint8_t* header, std::uint8_t* ct) {
  std::memcpy(header, kEnvelopeMagic.data(), 4);
  std::uint8_t* nonce = header + 4;
  // GCM must not see the same nonce twice under one key, so each call draws a new one, even for
  // unchanged content.
  util::random_fill({nonce, kNonceSize});
  // GCM ciphertext is as long as its plaintext, so the tag starts right after it. The buffer at
  // `ct` needs room for both.
  std::uint8_t* tag = ct + plaintext.size();
  const std::string ad = associated_data(label, name);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the nonce length is set before the nonce is handed over, the associated
  // data goes in (with no output buffer) before the plaintext, and the tag exists only after the
  // final step. An empty plaintext skips its update and still gets a tag.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                        checked_int(ad.size())) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), checked_int(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    util::fault("AES-256-GCM encryption failed");
  }
}

}  // namespace

util::Bytes envelope_encrypt(const VaultKey& key, std::string_view label, std::string_view name,
                             std::span<const std::uint8_t> plaintext) {
  util::Bytes out(plaintext.size() + kEnvelopeOverhead);
  seal(key, label, name, plaintext, out.data(), out.data() + kEnvelopeHeaderSize);
  return out;
}

// `framed` arrives with kEnvelopeHeaderSize bytes free at its front and the plaintext behind them.
// It leaves as the whole envelope, so the caller no longer has the plaintext there.
void envelope_seal_in_place(const VaultKey& key, std::string_view label, std::string_view name, std::string& framed) {
  if (framed.size() < kEnvelopeHeaderSize) util::fault("envelope frame without its header");
  // Measured before the tag space is added: a header plus 10 bytes gives 10, and the tag is not
  // encrypted as content.
  const std::size_t plain_size = framed.size() - kEnvelopeHeaderSize;
  framed.append(kTagSize, '\0');
  // Taken after the append, which may move the string's storage.
  auto* bytes = reinterpret_cast<std::uint8_t*>(framed.data());
  seal(key, label, name, {bytes + kEnvelopeHeaderSize, plain_size}, bytes, bytes + kEnvelopeHeaderSize);
}

std::expected<util::Bytes, VaultError> envelope_decrypt(const VaultKey& key, std::string_view label,
                                                        std::string_view name, std::span<const std::uint8_t> envelope) {
  // The error names the file as name, label and "enc": "ab12" and "meta" give "ab12.meta.enc".
  auto tampered = [&] {
    std::string file;
    file.append(name).push_back('.');
    file.append(label).append(".enc");
    return std::unexpected(VaultError::tampered(std::move(file)));
  };
  // These tests come before the pointer arithmetic below. The lower bound keeps `ct_len` from
  // wrapping under zero, and the upper one turns an oversized file into an error here instead of a
  // fault in checked_int(). A size of exactly kEnvelopeOverhead is valid and holds an empty
  // plaintext.
  if (envelope.size() < kEnvelopeOverhead || envelope.size() > static_cast<std::size_t>(INT32_MAX) ||
      std::memcmp(envelope.data(), kEnvelopeMagic.data(), 4) != 0) {
    return tampered();
  }
  const std::uint8_t* nonce = envelope.data() + 4;
  const std::uint8_t* ct = nonce + kNonceSize;
  const std::size_t ct_len = envelope.size() - kEnvelopeOverhead;
  const std::uint8_t* tag = ct + ct_len;
  const std::string ad = associated_data(label, name);

  util::Bytes out(ct_len);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Same sequence as in seal(), except that the expected tag is handed in before the final step,
  // which compares it. The const_cast is there because the control call takes a non-const pointer;
  // setting the tag only reads it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                        checked_int(ad.size())) != 1 ||
      (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, checked_int(ct_len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag)) != 1) {
    util::fault("AES-256-GCM decryption could not be set up");
  }
  // The tag is checked here; until then the output buffer is not released,
  // and on a mismatch it is wiped.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ct_len, &len) != 1) {
    util::secure_zero(out);
    return tampered();
  }
  return out;
}

FileDigest file_digest(std::span<const std::uint8_t> bytes) { return util::sha256(bytes); }

// `written` may be null. It receives the digest of the envelope, not of the plaintext, and only
// after a successful write; since the nonce is fresh, writing the same bytes again gives another
// digest.
std::expected<void, VaultError> shared_file_write(const VaultWrite& to, std::string_view file_name,
                                                  std::string_view label, std::span<const std::uint8_t> bytes,
                                                  FileDigest* written) {
  const OpenVault& vault = to.vault();
  const auto envelope = envelope_encrypt(vault.key, label, vault.org_id(), bytes);
  // Checked on the sealed size, before the write, so content that does not fit leaves the existing
  // file as it was.
  if (auto fits = root_file_fits(file_name, envelope); !fits) return fits;
  auto done = file_write_atomic(vault.dir / std::filesystem::path(std::string(file_name)), envelope);
  if (done && written) *written = file_digest(envelope);
  return done;
}

std::expected<void, VaultError> shared_file_write_framed(const VaultWrite& to, std::string_view file_name,
                                                         std::string_view label, std::string& framed,
                                                         FileDigest* written) {
  const OpenVault& vault = to.vault();
  // From here on `framed` holds the envelope, even if the fit check or the write then fails; a
  // retry needs the frame built anew.
  envelope_seal_in_place(vault.key, label, vault.org_id(), framed);
  const auto envelope = util::as_bytes(framed);
  if (auto fits = root_file_fits(file_name, envelope); !fits) return fits;
  auto done = file_write_atomic(vault.dir / std::filesystem::path(std::string(file_name)), envelope);
  if (done && written) *written = file_digest(envelope);
  return done;
}

std::expected<std::optional<util::Bytes>, VaultError> shared_file_read_envelope(const std::filesystem::path& vault_dir,
                                                                                std::string_view file_name) {
  return root_file_read(vault_dir, file_name);
}

// Three outcomes: an error, success with an empty optional when the read found nothing to return,
// or the decrypted bytes. Callers have to test both levels.
std::expected<std::optional<util::Bytes>, VaultError> shared_file_read(const std::filesystem::path& vault_dir,
                                                                       const VaultKey& key, std::string_view org_id,
                                                                       std::string_view file_name,
                                                                       std::string_view label) {
  auto raw = shared_file_read_envelope(vault_dir, file_name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // An empty optional is passed on before decryption, so it is not reported as tampering.
  if (!*raw) return std::optional<util::Bytes>{};
  auto plain = envelope_decrypt(key, label, org_id, **raw);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<util::Bytes>(std::move(*plain));
}

}  // namespace vq::vault
