// The jobs of a folder store that read or write a key: the PKCS#12 export
// and import, and signing with a certificate's key.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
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
  SecretBytes() = default;
  ~SecretBytes() { util::secure_zero(bytes); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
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

// ---- reading a PKCS#12 file ------------------------------------------------

// Every key of a PKCS#12 file is derived from its password with the
// iteration counts the file itself names. Real writers use a few thousand
// (OpenSSL 2,048, Windows 2,000, Java 10,000) up to 600,000 (NSS, and with it
// Firefox); a count of 2^31-1 would hold the import for many minutes. Any one
// count above kMaxPkcs12Iterations, or all of them together above
// kMaxPkcs12IterationsTotal, is refused before anything is derived.
// A caller that reads many files bounds them together as well (`limit`).
struct IterationBudget {
  std::uint64_t spent = 0;
  std::uint64_t limit = kMaxPkcs12IterationsTotal;
  bool refused = false;
  bool beyond_limit = false;  // refused for `limit`, within the file's own bounds

  // False (and refused) when the count is above the bounds. An absent count
  // means one iteration; a count below one is the decryption's to judge.
  bool take(const ASN1_INTEGER* count) {
    std::int64_t n = 1;
    if (count && ASN1_INTEGER_get_int64(&n, count) != 1) n = INT64_MAX;
    if (n < 1) n = 1;
    if (static_cast<std::uint64_t>(n) > kMaxPkcs12Iterations ||
        spent + static_cast<std::uint64_t>(n) > kMaxPkcs12IterationsTotal) {
      refused = true;
      return false;
    }
    if (spent + static_cast<std::uint64_t>(n) > limit) {
      refused = beyond_limit = true;
      return false;
    }
    spent += static_cast<std::uint64_t>(n);
    return true;
  }

  // The iteration count of a password-based algorithm: PBES2 with PBKDF2
  // (or scrypt, by its work), or the PKCS#5 and PKCS#12 schemes.
  bool take(const X509_ALGOR* alg) {
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&oid, &ptype, &pval, alg);
    const ASN1_TYPE* params = alg->parameter;
    if (OBJ_obj2nid(oid) != NID_pbes2) {
      std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(
          static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), params)), &PBEPARAM_free);
      // Parameters that are not PBE parameters are the decryption's to refuse.
      return pbe ? take(pbe->iter) : true;
    }
    std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), params)), &PBE2PARAM_free);
    if (!pbe2 || !pbe2->keyfunc) return true;
    const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    if (kdf == NID_id_pbkdf2) {
      std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> p(
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)),
          &PBKDF2PARAM_free);
      return p ? take(p->iter) : true;
    }
    if (kdf == NID_id_scrypt) {
      std::unique_ptr<SCRYPT_PARAMS, decltype(&SCRYPT_PARAMS_free)> p(
          static_cast<SCRYPT_PARAMS*>(
              ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)),
          &SCRYPT_PARAMS_free);
      if (!p) return true;
      std::uint64_t n = 0, r = 0, par = 0;
      if (ASN1_INTEGER_get_uint64(&n, p->costParameter) != 1 || ASN1_INTEGER_get_uint64(&r, p->blockSize) != 1 ||
          ASN1_INTEGER_get_uint64(&par, p->parallelizationParameter) != 1 || n > kMaxPkcs12Iterations || r > 64 ||
          par > 64 || n * r * par > kMaxPkcs12Iterations) {
        refused = true;
        return false;
      }
      return true;
    }
    return true;
  }
};

struct Pkcs12Contents {
  PkeyPtr key;
  std::vector<X509Ptr> certs;
  bool failed = false;  // a bag that could not be read; OpenSSL's queue says why
};

constexpr int kMaxBagDepth = 8;

void read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pw, int pwlen, IterationBudget& budget,
               Pkcs12Contents& out, int depth) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags) && !out.failed && !budget.refused; ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        if (!out.key) {
          out.key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
          if (!out.key) out.failed = true;
        }
        break;
      case NID_pkcs8ShroudedKeyBag:
        if (!out.key) {
          const X509_ALGOR* alg = nullptr;
          X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
          if (!alg || !budget.take(alg)) break;
          PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pw, pwlen);
          if (!p8) {
            out.failed = true;
            break;
          }
          out.key.reset(EVP_PKCS82PKEY(p8));
          PKCS8_PRIV_KEY_INFO_free(p8);
          if (!out.key) out.failed = true;
        }
        break;
      case NID_certBag:
        if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
          X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
          if (!x) {
            out.failed = true;
            break;
          }
          out.certs.push_back(std::move(x));
        }
        break;
      case NID_safeContentsBag:
        if (depth >= kMaxBagDepth) {
          out.failed = true;
          break;
        }
        read_bags(PKCS12_SAFEBAG_get0_safes(bag), pw, pwlen, budget, out, depth + 1);
        break;
      default:
        break;  // other bags (CRLs, secrets) are not ours
    }
  }
}

struct Pkcs7StackFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};

StoreError too_costly() { return StoreError::message(std::string(kMsgPkcs12TooCostly)); }

// A failed decryption: an algorithm this system cannot decrypt is not the
// user's mistake; anything else is a malformed file or a wrong password.
StoreError reading_error() {
  const unsigned long e = ERR_peek_error();
  const auto [code, reason] = openssl_error();
  const int r = ERR_GET_REASON(e);
  if (r == ERR_R_UNSUPPORTED || r == EVP_R_UNSUPPORTED_ALGORITHM || r == EVP_R_UNSUPPORTED_CIPHER) {
    return store_import_error(code, reason);
  }
  return store_import_error(kNteBadData, "");
}

// The key, the certificate of the key and the others of a PKCS#12 file.
struct Pkcs12Read {
  PkeyPtr key;
  X509Ptr keyed;
  std::vector<X509Ptr> others;
};

StoreResult<Pkcs12Read> read_pkcs12(std::span<const std::uint8_t> pkcs12, std::string_view password,
                                    IterationBudget& budget) {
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
    const ASN1_INTEGER* mac_iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, p12.get());
    // The MAC may be checked twice below (an empty password both ways).
    if (!budget.take(mac_iter) || (pass.text.empty() && !budget.take(mac_iter))) return std::unexpected(too_costly());
    if (!PKCS12_verify_mac(p12.get(), pw, -1)) {
      // Some writers protect an empty password as no password at all.
      if (pass.text.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)) {
        pw = nullptr;
      } else {
        ERR_clear_error();
        return std::unexpected(store_import_error(kHrInvalidPassword, ""));
      }
    }
  }
  // A file without a MAC, which PKCS#12 allows, goes straight to the
  // decryption, which then decides. Contents that are not encrypted open with
  // any password.
  const int pwlen = pw ? -1 : 0;
  Pkcs12Contents contents;
  std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) {
    ERR_clear_error();
    return std::unexpected(store_import_error(kNteBadData, ""));
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree> bags;
    const int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (nid == NID_pkcs7_encrypted) {
      const X509_ALGOR* alg =
          p7->d.encrypted && p7->d.encrypted->enc_data ? p7->d.encrypted->enc_data->algorithm : nullptr;
      if (alg && !budget.take(alg)) return std::unexpected(too_costly());
      bags.reset(PKCS12_unpack_p7encdata(p7, pw, pwlen));
    } else {
      continue;  // public-key protected contents are not read
    }
    if (!bags) return std::unexpected(reading_error());
    read_bags(bags.get(), pw, pwlen, budget, contents, 0);
    if (budget.refused) return std::unexpected(too_costly());
    if (contents.failed) return std::unexpected(reading_error());
  }
  ERR_clear_error();

  // The certificate of the key is the first that matches it; the others
  // (the chain) follow in the file's order.
  Pkcs12Read out;
  out.key = std::move(contents.key);
  for (auto& c : contents.certs) {
    if (out.key && !out.keyed) {
      ERR_set_mark();
      const bool match = X509_check_private_key(c.get(), out.key.get()) == 1;
      ERR_pop_to_mark();
      if (match) {
        out.keyed = std::move(c);
        continue;
      }
    }
    out.others.push_back(std::move(c));
  }
  if (!out.key) out.keyed.reset();  // a certificate is "with key" only together with its key
  if (out.key && !out.keyed) out.key.reset();
  return out;
}

StoreResult<Pkcs12Read> read_pkcs12(std::span<const std::uint8_t> pkcs12, std::string_view password) {
  IterationBudget budget;
  return read_pkcs12(pkcs12, password, budget);
}

// The first shrouded key of bags that need no password to be listed, as
// read_bags takes it; false when the budget refused it.
bool declare_key(const STACK_OF(PKCS12_SAFEBAG) * bags, IterationBudget& budget, bool& key_seen, int depth) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags) && !key_seen; ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    const int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_keyBag) {
      key_seen = true;
    } else if (nid == NID_pkcs8ShroudedKeyBag) {
      key_seen = true;
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      if (alg && !budget.take(alg)) return false;
    } else if (nid == NID_safeContentsBag && depth < kMaxBagDepth) {
      if (!declare_key(PKCS12_SAFEBAG_get0_safes(bag), budget, key_seen, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

std::uint64_t pkcs12_declared_iterations(std::span<const std::uint8_t> pkcs12, bool empty_password) {
  x509::openssl_load_providers();
  const unsigned char* p = pkcs12.data();
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pkcs12.size())));
  IterationBudget budget;
  if (!p12) {
    ERR_clear_error();
    return 0;
  }
  if (PKCS12_mac_present(p12.get())) {
    const ASN1_INTEGER* mac_iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, p12.get());
    if (!budget.take(mac_iter) || (empty_password && !budget.take(mac_iter))) return budget.spent;
  }
  std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree> safes(PKCS12_unpack_authsafes(p12.get()));
  bool key_seen = false;
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    const int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_encrypted) {
      const X509_ALGOR* alg =
          p7->d.encrypted && p7->d.encrypted->enc_data ? p7->d.encrypted->enc_data->algorithm : nullptr;
      if (alg && !budget.take(alg)) break;
    } else if (nid == NID_pkcs7_data && !key_seen) {
      std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree> bags(PKCS12_unpack_p7data(p7));
      if (bags && !declare_key(bags.get(), budget, key_seen, 0)) break;
    }
  }
  ERR_clear_error();
  return budget.spent;
}

StoreResult<std::string> pkcs12_key_certificate_fingerprint(std::span<const std::uint8_t> pkcs12,
                                                            std::string_view password, Pkcs12Allowance& allowance) {
  IterationBudget budget;
  budget.limit = allowance.left;
  auto read = read_pkcs12(pkcs12, password, budget);
  allowance.left -= std::min(budget.spent, allowance.left);
  allowance.exhausted = allowance.exhausted || budget.beyond_limit;
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->keyed) return std::unexpected(StoreError::message(std::string(kMsgNoPrivateKey)));
  auto der = cert_der(read->keyed.get());
  if (!der)
    return std::unexpected(StoreError::system(std::string(kOpReadPkcs12), os_error_text(openssl_error().first, "")));
  return x509::cert_fingerprint(*der);
}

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
  auto read = read_pkcs12(pkcs12, password);
  if (!read) return std::unexpected(std::move(read.error()));
  PkeyPtr key = std::move(read->key);
  X509Ptr keyed = std::move(read->keyed);
  std::vector<X509Ptr> others = std::move(read->others);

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
