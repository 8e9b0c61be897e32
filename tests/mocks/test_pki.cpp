/*
 * Builds the certificates that the mock servers and their clients share in tests, and a signer
 * over the holders' keys. recipe() lists the keys, certificates and PKCS#12 files; test_pki() has
 * them made or found on disk at its first call in a process, then fills one TestPki with their
 * paths and the holders' DER and fingerprints. key_file_signer() finds a holder by that
 * fingerprint, so a caller must pass it exactly as cert_fingerprint() writes it.
 */
#include "test_pki.hpp"

#include <stdexcept>

#include "cert_maker.hpp"
#include "test_support.hpp"
#include "util/text.hpp"
#include "x509/certificate.hpp"

namespace vq::mocks {

namespace {

// The two arrays run in parallel by index. A new holder needs an entry in both, and the loop bound
// of 4 in recipe() must follow.
const char* kHolderNames[] = {"a", "b", "c", "d"};
const char* kHolderNifs[] = {"12345678Z", "87654321X", "11111111H", "22222222J"};

// Two authorities, a server certificate for 127.0.0.1 from each, and the
// holders' signing certificates (self-signed, with their PKCS#12 files).
test::CertMaker recipe() {
  test::CertMaker m;
  const std::vector<std::string> authority = {"basicConstraints = critical,CA:TRUE",
                                              "keyUsage = critical,keyCertSign,cRLSign"};
  const std::vector<std::string> server = {"subjectAltName = IP:127.0.0.1,DNS:localhost",
                                           "extendedKeyUsage = serverAuth", "basicConstraints = CA:FALSE"};
  for (const char* name : {"ca", "rogue-ca", "server", "rogue"}) m.key(name, test::KeyKind::Rsa2048);
  for (const char* name : kHolderNames) m.key(name, test::KeyKind::Rsa2048);
  m.cert({.name = "ca",
          .subject = "/CN=Autoridad de pruebas Velmoranquist",
          .key = "ca",
          .extensions = authority,
          .days = 3});
  m.cert({.name = "rogue-ca", .subject = "/CN=Otra autoridad", .key = "rogue-ca", .extensions = authority, .days = 3});
  for (int i = 0; i < 4; ++i) {
    const std::string name = kHolderNames[i], nif = kHolderNifs[i];
    // For i = 0 the subject reads /C=ES/serialNumber=IDCES-12345678Z/CN=TITULAR A - 12345678Z.
    m.cert({.name = name,
            .subject = "/C=ES/serialNumber=IDCES-" + nif + "/CN=TITULAR " + util::ascii_uppercase(name) + " - " + nif,
            .key = name,
            .extensions = test::tool_default_extensions(),
            .days = 30});
  }
  // Both have the same subject, address and extensions and differ in key and issuer, so a client
  // that trusts only "ca" has just the authority to refuse "rogue" by.
  for (const char* name : {"server", "rogue"}) {
    m.cert({.name = name,
            .subject = "/CN=127.0.0.1",
            .key = name,
            .issuer = std::string(name) == "server" ? "ca" : "rogue-ca",
            .extensions = server,
            .serial = "2",
            .days = 3});
  }
  for (const char* name : kHolderNames)
    m.pkcs12({.name = name, .cert = name, .key = name, .password = kHolderP12Password});
  return m;
}

}  // namespace

const HolderCert& TestPki::holder(std::string_view name) const {
  for (const auto& h : holders) {
    if (h.name == name) return h;
  }
  throw std::runtime_error("no such holder");
}

const TestPki& test_pki() {
  static const TestPki pki = [] {
    TestPki p;
    p.folder = recipe().made("pki");
    p.ca_file = p.folder / "ca.pem";
    p.server_cert = p.folder / "server.pem";
    p.server_key = p.folder / "server.key";
    p.rogue_cert = p.folder / "rogue.pem";
    p.rogue_key = p.folder / "rogue.key";
    for (std::size_t i = 0; i < std::size(kHolderNames); ++i) {
      const std::string name = kHolderNames[i];
      HolderCert h;
      h.name = name;
      h.nif = kHolderNifs[i];
      // The fingerprint is taken over the DER bytes, so the .der file is read here and not the PEM
      // one.
      const std::string der = test::read_file(p.folder / (name + ".der"));
      h.der.assign(der.begin(), der.end());
      h.fingerprint = x509::cert_fingerprint(h.der);
      h.key_file = p.folder / (name + ".key");
      h.cert_file = p.folder / (name + ".pem");
      h.p12_file = p.folder / (name + ".p12");
      p.holders.push_back(std::move(h));
    }
    return p;
  }();
  return pki;
}

// The returned function keeps a reference to pki, which must outlive it; the object from
// test_pki() lasts until the process ends. The key file is read again for each signature.
dehu::RequestSigner key_file_signer(const TestPki& pki) {
  return [&pki](std::string_view fingerprint,
                std::span<const std::uint8_t> data) -> std::expected<util::Bytes, std::string> {
    const HolderCert* holder = nullptr;
    for (const auto& h : pki.holders) {
      if (h.fingerprint == fingerprint) holder = &h;
    }
    if (holder == nullptr) {
      return std::unexpected("no se ha encontrado ningún certificado con huella " + std::string(fingerprint));
    }
    return test::KeyFileSigner(holder->key_file).sign(data);
  };
}

}  // namespace vq::mocks
