// The third rung: the one maker of test certificates. A recipe of keys,
// certificates and PKCS#12 files is written by the openssl tool into a
// folder that is made once a day per build folder and recipe, and shared by
// every test program and benchmark (made in a private folder and renamed into
// place, so that parallel first runs keep the first complete one).
//
// Below the maker: the certificates most tests use (the standard set and the
// office's certificate) and a signer over a key file of the maker.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "x509/certificate.hpp"

namespace vq::test {

enum class KeyKind { Rsa2048, EcP256 };

// <name>.pem and <name>.der.
struct CertSpec {
  std::string name{};
  std::string subject{};                  // the openssl tool's form, UTF-8: "/C=ES/CN=..."
  std::string key{};                      // a key of the recipe, whose public half the certificate carries
  std::string issuer{};                   // a certificate of the recipe that signs it; empty: self-signed
  std::vector<std::string> extensions{};  // lines of an extension section: "keyUsage = critical,digitalSignature"
  std::string serial = "1";
  int days = 730;
  bool bmp = false;  // the "default" string mask: BMPString for characters above U+00FF
};

enum class P12Encryption { Modern, Legacy, None };

// <name>.p12.
struct Pkcs12Spec {
  std::string name{};
  std::string cert{};   // a certificate of the recipe
  std::string key{};    // its key; empty: the certificate alone
  std::string chain{};  // one more certificate of the recipe to carry, or empty
  std::string password{};
  P12Encryption encryption = P12Encryption::Modern;
  bool mac = true;
  int iter = 0;  // the iteration count of the encryption and the MAC (-iter); 0: the tool's own
};

// What a self-signed certificate gets from the openssl tool's default
// configuration (v3_ca).
std::vector<std::string> tool_default_extensions();

class CertMaker {
 public:
  // <name>.key: a fresh private key, PKCS#8 PEM.
  CertMaker& key(std::string name, KeyKind kind);
  CertMaker& cert(CertSpec spec);
  CertMaker& pkcs12(Pkcs12Spec spec);

  // Every step in words; the name of the made folder is keyed on it.
  std::string text() const;
  // Runs the openssl tool for every step in `folder` (up to four at a time
  // where steps do not depend on each other); throws std::runtime_error with
  // the tool's message.
  void make_in(const std::filesystem::path& folder) const;
  // <build>/tests/fixtures/<set>-<UTC day>-<key of text()>, made when missing.
  std::filesystem::path made(const std::string& set) const;

 private:
  struct Step {
    enum Kind { Key, Cert, Pkcs12 } kind = Key;
    KeyKind key_kind = KeyKind::EcP256;
    std::string key_name{};
    CertSpec cert{};
    Pkcs12Spec p12{};
    std::string produces() const;
    std::vector<std::string> needs() const;
  };
  const CertSpec& cert_named(const std::string& name) const;

  std::vector<Step> steps_;
};

// The DER content of the first block of a PEM file (a certificate, a key).
util::Bytes der_of_pem_file(const std::filesystem::path& pem);

// ---------------------------------------------------------------- the sets

// The standard set of the x509, store and inventory tests: authorities named
// like the Spanish providers, one leaf per kind of certificate, and PKCS#12
// files in the modern and the legacy encryption.
const std::filesystem::path& cert_fixtures();
std::filesystem::path fixture_path(const std::string& name);
util::Bytes fixture_bytes(const std::string& name);
// The SHA-256 fingerprint of a DER certificate of the standard set.
std::string fixture_fingerprint(const std::string& der_name);

// A certificate of a natural person with its key as PKCS#12 (password
// "secreto"): the certificate the office's PCs install and share.
struct MadeCert {
  util::Bytes p12;
  std::string password;
  x509::CertInfo info;
};
const MadeCert& certificate();
// A certificate of the same holder under another common name (a certificate
// of its own, with its own key).
MadeCert make_certificate(const std::string& common_name);

// Signs like a certificate store does, over SHA-512 with the key of a PEM
// key file (RSA keys with PKCS#1 v1.5); the key is read once.
class KeyFileSigner {
 public:
  explicit KeyFileSigner(const std::filesystem::path& key_file);
  ~KeyFileSigner();
  KeyFileSigner(const KeyFileSigner&) = delete;
  KeyFileSigner& operator=(const KeyFileSigner&) = delete;

  // Nothing when the key file could not be read.
  bool loaded() const { return key_ != nullptr; }
  std::expected<util::Bytes, std::string> sign(std::span<const std::uint8_t> data) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace vq::test
