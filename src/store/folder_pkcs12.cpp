// The jobs of a folder store that read or write a key: the PKCS#12 export
// and import, and signing with a certificate's key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "store/folder_files.hpp"
#include "store/folder_store.hpp"
#include "util/bytes.hpp"
#include "x509/certificate.hpp"
#include "x509/openssl_init.hpp"

namespace vq::store {

namespace fs = std::filesystem;
using namespace folder;

namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Keeps a copy of a secret and zeroes it when it goes.
struct SecretText {
  std::string text;
  explicit SecretText(std::string_view s) : text(s) {}
  ~SecretText() { util::secure_zero(text); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
};

struct SecretBytes {
  util::Bytes bytes;
  ~SecretBytes() { util::secure_zero(bytes); }
};

// The first error of OpenSSL's queue as (code, reason text); the queue is cleared.
std::pair<std::uint32_t, std::string> openssl_error() {
  const unsigned long e = ERR_peek_error();
  std::string reason;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    reason = r ? r : "";
  }
  ERR_clear_error();
  return {static_cast<std::uint32_t>(e), reason};
}

X509Ptr decode_cert(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) ERR_clear_error();
  return x;
}

// The PKCS#8 DER of a key, in a buffer that is zeroed when it goes.
bool key_to_pkcs8(EVP_PKEY* key, SecretBytes& out) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return false;
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return false;
  out.bytes.assign(buf, buf + n);
  OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
  return true;
}

PkeyPtr key_from_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return nullptr;
  PkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

std::optional<util::Bytes> cert_der(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  if (n <= 0) return std::nullopt;
  util::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

}  // namespace

StoreResult<util::Bytes> FolderCertStore::store_export_pfx(std::string_view fingerprint,
                                                           std::string_view password) const {
  x509::openssl_load_providers();
  auto e = find(root_, fingerprint);
  if (!e) return std::unexpected(std::move(e.error()));
  if (::access(entry_file(root_, e->fingerprint, ".nonexportable").c_str(), F_OK) == 0) {
    return std::unexpected(store_export_error(kNteBadKeyState));
  }
  auto cert = decode_cert(e->der);
  if (!cert) return std::unexpected(store_export_error(kNteBadData));
  PkeyPtr key;
  const fs::path key_path = entry_file(root_, e->fingerprint, ".key");
  if (is_regular(key_path)) {
    SecretBytes raw;
    auto read = read_regular(key_path, kMaxCertFileSize);
    if (!read) return std::unexpected(store_export_error(static_cast<std::uint32_t>(read.error())));
    raw.bytes = std::move(*read);
    key = key_from_pkcs8(raw.bytes);
    if (!key) return std::unexpected(store_export_error(openssl_error().first));
  }
  const SecretText pass(password);
  // Modern protection: AES-256-CBC with PBKDF2 for key and certificates, a
  // SHA-256 MAC (OpenSSL's defaults).
  PKCS12* p12 = PKCS12_create(pass.text.c_str(), nullptr, key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
  if (!p12) return std::unexpected(store_export_error(openssl_error().first));
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS12(p12, &buf);
  PKCS12_free(p12);
  if (n <= 0) return std::unexpected(store_export_error(openssl_error().first));
  util::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

StoreResult<std::string> FolderCertStore::store_import_pfx(std::span<const std::uint8_t> pkcs12,
                                                           std::string_view password) const {
  if (is_machine_) return std::unexpected(StoreError::message(std::string(kMsgMachineInstall)));
  x509::openssl_load_providers();
  ERR_clear_error();

  const unsigned char* p = pkcs12.data();
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pkcs12.size())));
  if (!p12) {
    ERR_clear_error();
    return std::unexpected(store_import_error(kNteBadData, ""));
  }
  const SecretText pass(password);
  const char* pw = pass.text.c_str();
  if (PKCS12_mac_present(p12.get())) {
    if (!PKCS12_verify_mac(p12.get(), pw, -1)) {
      // Some writers protect an empty password as no password at all.
      if (pass.text.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)) {
        pw = nullptr;
      } else {
        ERR_clear_error();
        return std::unexpected(store_import_error(kHrInvalidPassword, ""));
      }
    }
  } else if (!pass.text.empty()) {
    // A file without a MAC, which PKCS#12 allows, is given one in memory under
    // the offered password: the library's parse insists on checking a MAC
    // whenever a password is given, and goes on to the decryption, which then
    // decides. Contents that are not encrypted open with any password.
    if (!PKCS12_set_mac(p12.get(), pw, -1, nullptr, 0, 1, EVP_sha256())) {
      ERR_clear_error();
      return std::unexpected(store_import_error(kNteBadData, ""));
    }
  }
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  if (!PKCS12_parse(p12.get(), pw, &raw_key, &raw_cert, &raw_ca)) {
    const unsigned long e = ERR_peek_error();
    const auto [code, reason] = openssl_error();
    // An algorithm this system cannot decrypt is not the user's mistake.
    const int r = ERR_GET_REASON(e);
    if (r == ERR_R_UNSUPPORTED || r == EVP_R_UNSUPPORTED_ALGORITHM || r == EVP_R_UNSUPPORTED_CIPHER) {
      return std::unexpected(store_import_error(code, reason));
    }
    return std::unexpected(store_import_error(kNteBadData, ""));
  }
  PkeyPtr key(raw_key);
  X509Ptr keyed(raw_cert);
  std::vector<X509Ptr> others;
  if (raw_ca) {
    for (int i = 0; i < sk_X509_num(raw_ca); ++i) others.emplace_back(sk_X509_value(raw_ca, i));
    sk_X509_free(raw_ca);
  }
  if (!key) keyed.reset();  // a certificate is "with key" only together with its key
  if (key && !keyed) key.reset();
  ERR_clear_error();

  if (const int err = ensure_folder(root_); err != 0) {
    return std::unexpected(StoreError::system(std::string(kOpOpenStore), errno_text(err)));
  }
  // The key before its certificate, and what an interrupted install left
  // goes first.
  std::lock_guard installing(install_mutex());
  remove_install_leftovers(root_);
  auto install = [&](X509* cert, EVP_PKEY* with_key) -> StoreResult<std::string> {
    auto der = cert_der(cert);
    if (!der)
      return std::unexpected(StoreError::system(std::string(kOpInstall), os_error_text(openssl_error().first, "")));
    std::string fp = x509::cert_fingerprint(*der);
    if (with_key) {
      SecretBytes k;
      if (!key_to_pkcs8(with_key, k)) {
        const auto [code, reason] = openssl_error();
        return std::unexpected(StoreError::system(std::string(kOpInstall), os_error_text(code, reason)));
      }
      if (const int err = write_atomic(entry_file(root_, fp, ".key"), k.bytes, 0600); err != 0) {
        return std::unexpected(StoreError::system(std::string(kOpInstall), errno_text(err)));
      }
    }
    if (const int err = write_atomic(entry_file(root_, fp, ".der"), *der, 0600); err != 0) {
      return std::unexpected(StoreError::system(std::string(kOpInstall), errno_text(err)));
    }
    // The installed copy replaces the old one with its marks; a key file of
    // an earlier installation stays, so installing a chain never loses a key.
    remove_file(entry_file(root_, fp, ".archived"));
    if (with_key) remove_file(entry_file(root_, fp, ".nonexportable"));
    return fp;
  };
  for (const auto& c : others) {
    auto r = install(c.get(), nullptr);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!keyed) return std::unexpected(StoreError::message(std::string(kMsgNoPrivateKey)));
  return install(keyed.get(), key.get());
}

StoreResult<util::Bytes> FolderCertStore::store_sign_hash(std::string_view fingerprint,
                                                          std::span<const std::uint8_t> data) const {
  x509::openssl_load_providers();
  auto e = find(root_, fingerprint);
  if (!e) return std::unexpected(std::move(e.error()));
  const fs::path key_path = entry_file(root_, e->fingerprint, ".key");
  SecretBytes raw;
  {
    auto read = read_regular(key_path, kMaxCertFileSize);
    if (!read) return std::unexpected(StoreError::system(std::string(kOpKeyAccess), errno_text(read.error())));
    raw.bytes = std::move(*read);
  }
  PkeyPtr key = key_from_pkcs8(raw.bytes);
  if (!key) {
    const auto [code, reason] = openssl_error();
    return std::unexpected(StoreError::system(std::string(kOpKeyAccess), os_error_text(code, reason)));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(StoreError::system(std::string(kOpSign), "la clave privada no es RSA"));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t len = 0;
  util::Bytes sig;
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1;
    sig.resize(std::min(len, sig.size()));
  }
  if (!ok) {
    const auto [code, reason] = openssl_error();
    return std::unexpected(store_sign_error(code, reason));
  }
  return sig;
}

}  // namespace vq::store
