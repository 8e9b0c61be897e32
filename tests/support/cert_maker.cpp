/*
 * Makes test keys, certificates and PKCS#12 files by running the openssl tool, and keeps each
 * finished set on disk for reuse. A CertMaker collects steps in order; made() names a folder after
 * the set, the UTC day and a hash of the recipe's text, and calls make_in() only when that folder
 * is not ready. make_in() runs the steps in parallel batches. The fixture functions and
 * make_certificate() are built on this, and KeyFileSigner signs with a key file such as the ones
 * made here.
 */
#include "cert_maker.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"

namespace vq::test {

namespace fs = std::filesystem;

namespace {

// Raise when a change to the commands below changes what a recipe makes.
constexpr const char* kMakerVersion = "openssl-tool 1";
// Upper limit of threads, and so of openssl processes, that one batch runs at a time.
constexpr std::size_t kParallel = 4;

// Runs the tool with these arguments and waits for it. A non-zero exit code becomes an exception
// with the whole command and the tool's error output, which run_jobs() passes on to the caller of
// make_in().
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_command(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("openssl" + line + ": " + r.err);
  }
}

// Runs the jobs on up to kParallel threads; the first failure is thrown once
// all have ended.
void run_jobs(const std::vector<std::function<void()>>& jobs) {
  // Index of the next job to hand out. Each next++ is atomic, so no two workers get the same job.
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::string failure;
  auto worker = [&] {
    // A failed job does not stop the loop: the remaining jobs still run. Jobs must throw only
    // types derived from std::exception, as anything else would leave the thread and end the
    // process.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      try {
        jobs[i]();
      } catch (const std::exception& e) {
        const std::lock_guard lock(mutex);
        if (failure.empty()) failure = e.what();
      }
    }
  };
  std::vector<std::thread> threads;
  // With no jobs this starts no thread and the call returns at once; with two jobs it starts two.
  for (std::size_t t = 0; t < std::min(kParallel, jobs.size()); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

// The day in UTC, so that processes with different time zones agree on the folder name. Eight
// digits and the terminator fit in the buffer.
std::string utc_day() {
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  return day;
}

// The separator goes only between parts: "a" and "b" with "; " give "a; b", and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

}  // namespace

// make_in() writes a configuration of its own for each certificate, so the extensions of the
// tool's usual configuration have to be listed by whoever wants them. Note that they mark the
// certificate as an authority (CA:true).
std::vector<std::string> tool_default_extensions() {
  return {"subjectKeyIdentifier = hash", "authorityKeyIdentifier = keyid:always,issuer",
          "basicConstraints = critical,CA:true"};
}

// The prefix keeps kinds apart, since a key and a certificate often share a name: "key:ca" and
// "cert:ca" are two products. needs() must build its strings in the same form, because make_in()
// compares them.
std::string CertMaker::Step::produces() const {
  switch (kind) {
    case Key:
      return "key:" + key_name;
    case Cert:
      return "cert:" + cert.name;
    case Pkcs12:
      return "p12:" + p12.name;
  }
  return "";
}

// The issuer's key is not listed although signing reads it: the issuer's certificate needs that
// key itself, so with the steps in order it is already there. An empty issuer means self-signed
// and adds nothing.
std::vector<std::string> CertMaker::Step::needs() const {
  std::vector<std::string> out;
  if (kind == Cert) {
    out.push_back("key:" + cert.key);
    if (!cert.issuer.empty()) out.push_back("cert:" + cert.issuer);
  } else if (kind == Pkcs12) {
    out.push_back("cert:" + p12.cert);
    if (!p12.key.empty()) out.push_back("key:" + p12.key);
    if (!p12.chain.empty()) out.push_back("cert:" + p12.chain);
  }
  return out;
}

// Steps are kept in the order of the calls and never sorted, so a key has to be added before the
// certificates that use it, and a certificate before those it issues and the PKCS#12 files that
// hold it.
CertMaker& CertMaker::key(std::string name, KeyKind kind) {
  steps_.push_back({.kind = Step::Key, .key_kind = kind, .key_name = std::move(name)});
  return *this;
}

CertMaker& CertMaker::cert(CertSpec spec) {
  steps_.push_back({.kind = Step::Cert, .cert = std::move(spec)});
  return *this;
}

CertMaker& CertMaker::pkcs12(Pkcs12Spec spec) {
  steps_.push_back({.kind = Step::Pkcs12, .p12 = std::move(spec)});
  return *this;
}

// Gives make_in() the issuer's specification, from which it takes the name of the key to sign
// with. The reference points into steps_, so adding a step may invalidate it.
const CertSpec& CertMaker::cert_named(const std::string& name) const {
  for (const auto& s : steps_) {
    if (s.kind == Step::Cert && s.cert.name == name) return s.cert;
  }
  throw std::runtime_error("no certificate " + name + " in the recipe");
}

// The recipe as text, one line for each step, such as "key ca rsa2048". made() hashes it to name
// the folder, so a field that changes the files must appear here; otherwise a set made from the
// old value would be reused.
std::string CertMaker::text() const {
  std::string out = std::string(kMakerVersion) + "\n";
  for (const auto& s : steps_) {
    switch (s.kind) {
      case Step::Key:
        out += "key " + s.key_name + (s.key_kind == KeyKind::Rsa2048 ? " rsa2048" : " ec-p256");
        break;
      case Step::Cert:
        out += "cert " + s.cert.name + " | " + s.cert.subject + " | " + s.cert.key + " | " + s.cert.issuer + " | " +
               join(s.cert.extensions, "; ") + " | " + s.cert.serial + " | " + std::to_string(s.cert.days) +
               (s.cert.bmp ? " | bmp" : "");
        break;
      case Step::Pkcs12:
        out += "p12 " + s.p12.name + " | " + s.p12.cert + " | " + s.p12.key + " | " + s.p12.chain + " | " +
               s.p12.password + " | " + std::to_string(static_cast<int>(s.p12.encryption)) +
               (s.p12.mac ? "" : " | nomac") + (s.p12.iter ? " | iter " + std::to_string(s.p12.iter) : "");
        break;
    }
    out += "\n";
  }
  return out;
}

void CertMaker::make_in(const fs::path& folder) const {
  fs::create_directories(folder);
  const auto at = [&](const std::string& file) { return (folder / file).string(); };
  // The jobs refer to the step and, through at, to the folder, without copying either. That holds
  // because run_jobs() joins its threads before make_in() returns.
  auto job_of = [&](const Step& s) -> std::function<void()> {
    switch (s.kind) {
      case Step::Key:
        return [&s, at] {
          const bool rsa = s.key_kind == KeyKind::Rsa2048;
          openssl({"genpkey", "-algorithm", rsa ? "RSA" : "EC", "-pkeyopt",
                   rsa ? "rsa_keygen_bits:2048" : "ec_paramgen_curve:P-256", "-out", at(s.key_name + ".key")});
        };
      case Step::Cert:
        return [this, &s, at] {
          const CertSpec& c = s.cert;
          // Named after the certificate, so that jobs running at the same time in this folder do
          // not overwrite each other's configuration.
          const std::string cnf = at(c.name + ".cnf");
          // The subject comes from -subj, so [dn] stays empty; utf8 = yes makes the tool read it
          // as UTF-8. With string_mask "default", text that does not fit the one-byte string types
          // is stored as a BMPString; "utf8only" stores UTF8String instead.
          write_file(cnf, std::string("[req]\ndistinguished_name = dn\nstring_mask = ") +
                              (c.bmp ? "default" : "utf8only") + "\nutf8 = yes\n[dn]\n[ext]\n" +
                              join(c.extensions, "\n") + "\n");
          std::vector<std::string> args{"req", "-x509", "-new", "-config", cnf, "-key", at(c.key + ".key")};
          args.insert(args.end(), {"-subj", c.subject, "-days", std::to_string(c.days), "-set_serial", c.serial});
          args.insert(args.end(), {"-out", at(c.name + ".pem")});
          if (!c.extensions.empty()) args.insert(args.end(), {"-extensions", "ext"});
          if (!c.issuer.empty()) {
            // Without -CA the certificate is signed by its own key. The issuer's key file is found
            // through its specification because the names can differ: "ca-other" is signed for
            // with ca-other.pem and ca.key.
            args.insert(args.end(), {"-CA", at(c.issuer + ".pem"), "-CAkey", at(cert_named(c.issuer).key + ".key")});
          }
          openssl(args);
          fs::remove(cnf);
          // A DER copy is left beside the PEM file for code that needs the exact bytes, such as
          // fingerprints.
          const util::Bytes der = der_of_pem_file(at(c.name + ".pem"));
          write_file(at(c.name + ".der"), std::string(der.begin(), der.end()));
        };
      case Step::Pkcs12:
        return [&s, at] {
          const Pkcs12Spec& p = s.p12;
          std::vector<std::string> args{"pkcs12", "-export", "-in", at(p.cert + ".pem")};
          // A specification without a key gives a file that holds certificates only.
          if (p.key.empty())
            args.push_back("-nokeys");
          else
            args.insert(args.end(), {"-inkey", at(p.key + ".key")});
          if (!p.chain.empty()) args.insert(args.end(), {"-certfile", at(p.chain + ".pem")});
          // A value matched by neither line leaves the choice of encryption to the tool. NONE for
          // both -keypbe and -certpbe stores the key and the certificates unencrypted.
          if (p.encryption == P12Encryption::Legacy) args.push_back("-legacy");
          if (p.encryption == P12Encryption::None) args.insert(args.end(), {"-keypbe", "NONE", "-certpbe", "NONE"});
          if (!p.mac) args.push_back("-nomac");
          // Zero means that the tool's own iteration count is used.
          if (p.iter) args.insert(args.end(), {"-iter", std::to_string(p.iter)});
          args.insert(args.end(), {"-passout", "pass:" + p.password, "-out", at(p.name + ".p12")});
          openssl(args);
        };
    }
    return [] {};
  };

  // Steps run in batches of steps that do not need each other.
  std::vector<std::function<void()>> batch;
  // What the waiting batch will produce. Only a need found here forces a run; other needs are
  // taken to be on disk from an earlier batch.
  std::set<std::string> in_batch;
  for (const auto& s : steps_) {
    const auto needs = s.needs();
    // The standard set falls into four batches: 3 keys, 6 authorities, 13 issued certificates and
    // 8 PKCS#12 files. The first authority needs "key:ca", which is still waiting, so the keys run
    // first; the second finds the batch already emptied of keys and joins the first.
    if (std::any_of(needs.begin(), needs.end(), [&](const std::string& n) { return in_batch.count(n) > 0; })) {
      run_jobs(batch);
      batch.clear();
      in_batch.clear();
    }
    batch.push_back(job_of(s));
    in_batch.insert(s.produces());
  }
  // The last batch has no later step to trigger it.
  run_jobs(batch);
}

// Returns the folder of a complete set, making it if needed. The day in the name means that a set
// is looked up only on the UTC day it was started, which keeps short-lived certificates from being
// reused after they expire.
fs::path CertMaker::made(const std::string& set) const {
  // The first 16 hexadecimal digits, 64 bits of the hash, are enough to tell recipes apart and
  // keep the path short.
  const std::string key = x509::cert_fingerprint(util::as_bytes(text())).substr(0, 16);
  const fs::path base = fs::path(VQ_TEST_BINARY_DIR) / "fixtures";
  const fs::path final_dir = base / (set + "-" + utc_day() + "-" + key);
  if (fs::exists(final_dir / "ready")) return final_dir;
  fs::create_directories(base);
  // The work folder has a random name, so processes making the same set do not mix their files. It
  // lies beside the final one, which keeps the rename within one file system.
  const fs::path work = base / ("tmp-" + util::random_hex(8));
  try {
    make_in(work);
  } catch (...) {
    // The overload with an error code does not throw, so a failed clean-up cannot replace the
    // exception being passed on.
    std::error_code ec;
    fs::remove_all(work, ec);
    throw;
  }
  // Written last, after every step has succeeded: made() takes this file as the sign of a complete
  // set.
  write_file(work / "ready", text());
  std::error_code ec;
  fs::rename(work, final_dir, ec);  // another process may have won the race
  // A folder that is not empty cannot be renamed over, so the process that comes second drops its
  // own copy and uses the one already there.
  if (ec) fs::remove_all(work, ec);
  return final_dir;
}

// Decodes the first PEM block in the file, whatever its label, and ignores text before it and
// blocks after it.
util::Bytes der_of_pem_file(const fs::path& pem) {
  const std::string text = read_file(pem);
  const auto npos = std::string::npos;
  const auto begin = text.find("-----BEGIN ");
  // The 11 is the length of "-----BEGIN ", so the search finds the dashes that close the header
  // line. A failed search passes npos down the chain, and the one check below covers all three.
  // The 6 used later is the length of "-----\n".
  const auto begin_end = begin == npos ? npos : text.find("-----\n", begin + 11);
  const auto end = begin_end == npos ? npos : text.find("-----END ", begin_end);
  if (end == npos) throw std::runtime_error("no PEM block in " + pem.string());
  std::string body;
  for (const char c : text.substr(begin_end + 6, end - begin_end - 6))
    if (c != '\n' && c != '\r') body += c;
  auto der = util::base64_decode(body);
  if (!der) throw std::runtime_error("bad PEM in " + pem.string());
  return *der;
}

// ---------------------------------------------------------------- the sets

namespace {

// The extension sections of the standard set.
const std::vector<std::string> kAuthority = {"basicConstraints = critical,CA:TRUE",
                                             "keyUsage = critical,keyCertSign,cRLSign"};
const std::vector<std::string> kSign = {"basicConstraints = CA:FALSE",
                                        "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment"};
// This and the next two lists set a single key usage and no basicConstraints, so each certificate
// made with them allows one purpose only.
const std::vector<std::string> kAuth = {"keyUsage = critical,digitalSignature"};
const std::vector<std::string> kNonRep = {"keyUsage = critical,nonRepudiation"};
const std::vector<std::string> kEncipher = {"keyUsage = critical,keyEncipherment"};
// Not an empty list: the certificate carries an extension, but neither a key usage nor
// basicConstraints.
const std::vector<std::string> kNone = {"subjectKeyIdentifier = hash"};
// Two extensions under private identifiers whose values are a
// basicConstraints with cA true and a keyUsage with digitalSignature; the
// tests rewrite the identifiers (same encoded length) to make a certificate
// that carries each extension twice.
const std::vector<std::string> kDup = {"basicConstraints = critical,CA:TRUE", "keyUsage = critical,digitalSignature",
                                       "1.2.3.4 = DER:30:03:01:01:FF", "1.2.3.5 = DER:03:02:07:80"};

CertMaker standard_set() {
  CertMaker m;
  m.key("ca", KeyKind::EcP256).key("leaf-ec", KeyKind::EcP256).key("rsa", KeyKind::Rsa2048);
  // The authorities share one key.
  const auto authority = [&](std::string name, std::string subject) {
    m.cert({.name = std::move(name),
            .subject = std::move(subject),
            .key = "ca",
            .extensions = {"basicConstraints = critical,CA:TRUE"},
            .serial = "1",
            .days = 3650});
  };
  authority("ca-fnmt", "/C=ES/O=FNMT-RCM/OU=Ceres/CN=AC FNMT Usuarios");
  authority("ca-camerfirma", "/C=ES/O=AC Camerfirma S.A./CN=Camerfirma Corporate Server II - 2015");
  authority("ca-accv", "/C=ES/O=ACCV/OU=PKIACCV/CN=ACCVCA-120");
  authority("ca-izenpe", "/C=ES/O=IZENPE S.A./CN=Izenpe.com");
  authority("ca-dnie", "/C=ES/O=DIRECCION GENERAL DE LA POLICIA/OU=DNIE/CN=AC DNIE 004");
  authority("ca-other", "/C=ES/O=Ejemplo Servicios/OU=Servicio de pruebas");

  // Adds a certificate issued by one of the authorities above. Unless told otherwise it uses the
  // shared EC key and UTF-8 strings.
  const auto leaf = [&](std::string name, std::string issuer, std::string subject, std::vector<std::string> ext,
                        std::string serial, std::string key = "leaf-ec", bool bmp = false) {
    m.cert({.name = std::move(name),
            .subject = std::move(subject),
            .key = std::move(key),
            .issuer = std::move(issuer),
            .extensions = std::move(ext),
            .serial = std::move(serial),
            .days = 730,
            .bmp = bmp});
  };
  leaf("persona", "ca-fnmt",
       "/C=ES/serialNumber=IDCES-12345678Z/GN=LUIS/SN=PEREZ GOMEZ/CN=PEREZ GOMEZ LUIS - 12345678Z", kSign, "0x9F3A");
  leaf("representante", "ca-camerfirma",
       "/C=ES/O=EMPRESA EJEMPLO SL/organizationIdentifier=VATES-B12345678/serialNumber=IDCES-12345678Z/GN=LUIS/"
       "SN=PEREZ/CN=12345678Z LUIS PEREZ (R: B12345678)",
       kSign, "0x01");
  leaf("sello", "ca-accv", "/C=ES/O=EMPRESA EJEMPLO SL/organizationIdentifier=VATES-B12345678/CN=EMPRESA EJEMPLO SL",
       kSign, "0x7FEDCBA987654321");
  leaf("sello-sin-cn", "ca-accv", "/C=ES/O=EMPRESA EJEMPLO SL/organizationIdentifier=VATES-B87654321", kSign, "12");
  // Serials are decimal unless they start with 0x. This one is 255, which DER stores as the two
  // bytes 00 FF because the top bit of FF would make it negative.
  leaf("dnie-auth", "ca-dnie", "/C=ES/serialNumber=12345678Z/SN=PEREZ/GN=LUIS/CN=PEREZ GOMEZ, LUIS (AUTENTICACIÓN)",
       kAuth, "0x00FF");
  leaf("dnie-firma", "ca-dnie", "/C=ES/serialNumber=12345678Z/SN=PEREZ/GN=LUIS/CN=PEREZ GOMEZ, LUIS (FIRMA)", kNonRep,
       "0x0100");
  leaf("dnie-otro", "ca-dnie", "/C=ES/serialNumber=12345678Z/CN=PEREZ GOMEZ, LUIS", kEncipher, "7");
  // Issued like the others but with an authority's extensions, which makes it an intermediate
  // authority.
  leaf("subca-dnie", "ca-dnie", "/C=ES/O=DIRECCION GENERAL DE LA POLICIA/CN=AC DNIE 005", kAuthority, "5");
  leaf("otro", "ca-other", "/C=ES/O=Ejemplo Servicios/CN=servidor.ejemplo.es", kNone, "0x1122334455");
  // The first letter of the common name lies outside Latin-1, so with bmp set the name is stored
  // as a BMPString.
  leaf("bmp", "ca-izenpe", "/C=ES/CN=ŁÉ/serialNumber=X1234567L", kSign, "3", "leaf-ec", true);
  // The common name is present but is a single space, unlike "sello-sin-cn", which has none at
  // all.
  leaf("blank-cn", "ca-izenpe", "/C=ES/O=EMPRESA SIN NOMBRE SL/organizationIdentifier=VATES-A11111111/CN= ", kSign,
       "4");
  leaf("dup", "ca-izenpe", "/C=ES/GN=ANA/SN=RUIZ/CN=ANA RUIZ", kDup, "9");

  // A natural person with an RSA key for the stores, and its PKCS#12 files.
  leaf("rsa-persona", "ca-fnmt",
       "/C=ES/serialNumber=IDCES-87654321X/GN=ANA/SN=RUIZ LOPEZ/CN=RUIZ LOPEZ ANA - 87654321X", kSign, "0x2A", "rsa");
  // Contains a space and a letter outside ASCII, so opening these files also depends on how the
  // password is encoded.
  const std::string password = "contraseña 1";
  m.pkcs12({.name = "modern", .cert = "rsa-persona", .key = "rsa", .password = password});
  m.pkcs12({.name = "legacy",
            .cert = "rsa-persona",
            .key = "rsa",
            .password = password,
            .encryption = P12Encryption::Legacy});
  // Also holds the issuer's certificate, and is encrypted with an empty password.
  m.pkcs12({.name = "chain-empty-pass", .cert = "rsa-persona", .key = "rsa", .chain = "ca-fnmt", .password = ""});
  m.pkcs12({.name = "certs-only", .cert = "ca-fnmt", .password = "clave"});
  // The holder's certificate without its key, whereas "certs-only" holds just an authority.
  m.pkcs12({.name = "rsa-cert-only", .cert = "rsa-persona", .password = "clave"});
  // Without a MAC, which PKCS#12 allows: encrypted with the password, with
  // the empty password, and not encrypted at all.
  m.pkcs12({.name = "nomac", .cert = "rsa-persona", .key = "rsa", .password = password, .mac = false});
  m.pkcs12({.name = "nomac-empty-pass", .cert = "rsa-persona", .key = "rsa", .password = "", .mac = false});
  m.pkcs12({.name = "nomac-plain",
            .cert = "rsa-persona",
            .key = "rsa",
            .password = "",
            .encryption = P12Encryption::None,
            .mac = false});
  return m;
}

}  // namespace

// The set is made or found at the first call and the path kept for the life of the process. The
// recipe reads the extension lists above, so the first call must come after static initialisation.
const fs::path& cert_fixtures() {
  static const fs::path dir = standard_set().made("certs");
  return dir;
}

fs::path fixture_path(const std::string& name) { return cert_fixtures() / name; }

// An empty file is treated as missing, so a test stops here instead of going on with no data.
util::Bytes fixture_bytes(const std::string& name) {
  const std::string s = read_file(fixture_path(name));
  if (s.empty()) throw std::runtime_error("missing fixture " + name);
  return util::Bytes(s.begin(), s.end());
}

// Hashes the file's bytes as they are, so the name must be that of a .der file; a .pem file would
// give the hash of its text.
std::string fixture_fingerprint(const std::string& der_name) { return x509::cert_fingerprint(fixture_bytes(der_name)); }

// The common name is part of the recipe, so each different name gets a folder and a key of its
// own. It goes into the tool's -subj text, where a slash starts a new field and would have to be
// escaped with a backslash.
MadeCert make_certificate(const std::string& common_name) {
  CertMaker m;
  m.key("ana", KeyKind::Rsa2048)
      .cert({.name = "ana",
             .subject = "/C=ES/serialNumber=IDCES-12345678Z/GN=ANA/SN=GARCIA/CN=" + common_name,
             .key = "ana",
             .extensions = tool_default_extensions(),
             .days = 400})
      .pkcs12({.name = "ana", .cert = "ana", .key = "ana", .password = "secreto"});
  const fs::path dir = m.made("office-cert");
  const std::string p12 = read_file(dir / "ana.p12");
  auto info = x509::parse_certificate(der_of_pem_file(dir / "ana.pem"));
  if (!info) throw std::runtime_error("parse: " + info.error());
  // The password must stay the same as the one in the recipe above, since callers open the PKCS#12
  // bytes with it.
  return MadeCert{util::Bytes(p12.begin(), p12.end()), "secreto", *info};
}

const MadeCert& certificate() {
  static const MadeCert made = make_certificate("GARCIA ANA - 12345678Z");
  return made;
}

// A failure is not reported here: sign() checks key_ for null and returns the error. No passphrase
// callback is given, as the keys made above are not encrypted.
KeyFileSigner::KeyFileSigner(const fs::path& key_file) {
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (f == nullptr) return;
  key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
}

// The object owns the key. EVP_PKEY_free() accepts null, so a key that failed to load needs no
// check.
KeyFileSigner::~KeyFileSigner() { EVP_PKEY_free(key_); }

// Signs the SHA-512 digest of data; an RSA key uses PKCS#1 v1.5 padding, the library's default.
// Failures come back as error text, not as exceptions.
std::expected<util::Bytes, std::string> KeyFileSigner::sign(std::span<const std::uint8_t> data) const {
  if (key_ == nullptr) return std::unexpected(std::string("acceder a la clave privada: error del sistema"));
  util::Bytes sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  // The first EVP_DigestSign() has no buffer and only reports the largest possible size, 256 bytes
  // for a 2048-bit RSA key.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
    // The second call sets len to the bytes really written. An EC signature can be shorter than
    // the size reported first, so the rest is cut off.
    sig.resize(len);
  }
  // Success and failure both pass through here, so the context is freed before either return.
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(std::string("firmar con la clave privada: error del sistema"));
  return sig;
}

}  // namespace vq::test
