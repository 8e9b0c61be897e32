// Certificates made at test time by the test certificate maker: a test
// authority with a server certificate for 127.0.0.1, a second authority that
// the client does not trust, and signing certificates of holders with their
// key files and PKCS#12 files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dehu/config.hpp"
#include "util/bytes.hpp"

namespace vq::mocks {

inline constexpr const char* kHolderP12Password = "clave-prueba";

struct HolderCert {
  std::string name;         // "a", "b", ...
  std::string nif;          // the holder's tax number in the subject
  std::string fingerprint;  // SHA-256 of the DER, upper-case hexadecimal
  util::Bytes der;
  std::filesystem::path key_file;   // PKCS#8 PEM
  std::filesystem::path cert_file;  // PEM
  std::filesystem::path p12_file;   // certificate and key, password kHolderP12Password
  dehu::SignerCert signer() const { return {fingerprint, der}; }
};

struct TestPki {
  std::filesystem::path folder;
  std::filesystem::path ca_file;                  // the authority the client trusts
  std::filesystem::path server_cert, server_key;  // 127.0.0.1, issued by it
  std::filesystem::path rogue_cert, rogue_key;    // 127.0.0.1, issued by another authority
  std::vector<HolderCert> holders;                // "a", "b", "c", "d"

  const HolderCert& holder(std::string_view name) const;
};

// Made once a day in the build folder, so that the many test processes share
// one set.
const TestPki& test_pki();

// Signs like a certificate store would: RSA PKCS#1 v1.5 over SHA-512 with the
// key file of the holder whose fingerprint is asked for.
dehu::RequestSigner key_file_signer(const TestPki& pki);

}  // namespace vq::mocks
