#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "test_support.hpp"
#include "util/text.hpp"

namespace vq::mocks {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = test::run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

void make_authority(const fs::path& dir, const std::string& name, const std::string& cn) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
           (dir / (name + ".pem")).string(), "-days", "3", "-subj", "/CN=" + cn, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

void make_server(const fs::path& dir, const std::string& name, const std::string& ca) {
  const fs::path key = dir / (name + ".key"), csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj",
           "/CN=127.0.0.1"});
  test::write_file(ext,
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"
                   "basicConstraints=CA:FALSE\n");
  openssl({"x509", "-req", "-in", csr.string(), "-CA", (dir / (ca + ".pem")).string(), "-CAkey",
           (dir / (ca + ".key")).string(), "-CAcreateserial", "-out", (dir / (name + ".pem")).string(), "-days", "3",
           "-extfile", ext.string()});
}

void make_holder(const fs::path& dir, const std::string& name, const std::string& nif) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
           (dir / (name + ".pem")).string(), "-days", "30", "-subj",
           "/C=ES/serialNumber=IDCES-" + nif + "/CN=TITULAR " + util::ascii_uppercase(name) + " - " + nif});
  openssl(
      {"x509", "-in", (dir / (name + ".pem")).string(), "-outform", "DER", "-out", (dir / (name + ".der")).string()});
}

const char* kHolderNames[] = {"a", "b", "c", "d"};
const char* kHolderNifs[] = {"12345678Z", "87654321X", "11111111H", "22222222J"};

fs::path make_or_reuse() {
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  const fs::path root = fs::path(VQ_TEST_BINARY_DIR) / "pki";
  const fs::path final_dir = root / day;
  if (fs::exists(final_dir / "complete")) return final_dir;
  fs::create_directories(root);
  const fs::path work = root / ("work-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  make_authority(work, "ca", "Autoridad de pruebas Velmoranquist");
  make_authority(work, "rogue-ca", "Otra autoridad");
  make_server(work, "server", "ca");
  make_server(work, "rogue", "rogue-ca");
  for (int i = 0; i < 4; ++i) make_holder(work, kHolderNames[i], kHolderNifs[i]);
  test::write_file(work / "complete", "");
  std::error_code ec;
  fs::rename(work, final_dir, ec);  // another process may have won the race
  if (ec) fs::remove_all(work);
  return final_dir;
}

std::string fingerprint_of(const util::Bytes& der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), md);
  return util::hex_upper(std::span<const std::uint8_t>(md, sizeof md));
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
    p.folder = make_or_reuse();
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
      const std::string der = test::read_file(p.folder / (name + ".der"));
      h.der.assign(der.begin(), der.end());
      h.fingerprint = fingerprint_of(h.der);
      h.key_file = p.folder / (name + ".key");
      h.cert_file = p.folder / (name + ".pem");
      p.holders.push_back(std::move(h));
    }
    return p;
  }();
  return pki;
}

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
    FILE* f = std::fopen(holder->key_file.c_str(), "r");
    if (f == nullptr) return std::unexpected(std::string("acceder a la clave privada: error del sistema"));
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key == nullptr) return std::unexpected(std::string("acceder a la clave privada: error del sistema"));
    util::Bytes sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) return std::unexpected(std::string("firmar con la clave privada: error del sistema"));
    return sig;
  };
}

}  // namespace vq::mocks
