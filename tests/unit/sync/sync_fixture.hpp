// A small office for the synchronisation tests: one shared vault folder and
// any number of "PCs", each with its own data folder, its own SQLite database
// and its own clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "platform/credentials.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "vault/envelope.hpp"
#include "vault/vault.hpp"
#include "x509/certificate.hpp"

namespace vq::test {

inline constexpr const char* kOfficePassword = "contraseña-de-la-oficina";

// The shared vault folder of an office. By default the folder is laid out as
// the vault keeps it and opened with a random key, which is all the passes
// use; with `real` it is created by the vault code itself from the office
// password (a deliberately slow key derivation), and every PC opens it with
// that password on its own.
class Office {
 public:
  explicit Office(bool real = false) {
    if (real) {
      auto created = vault::vault_create_files(folder_.path().string(), kOfficePassword);
      if (!created) throw std::runtime_error("vault create: " + created.error().display());
      vault_ = std::move(*created);
      return;
    }
    vault_.dir = folder_.path() / "velmoranquist";
    std::filesystem::create_directories(vault_.dir / "certs");
    vault_.header.org_id = util::random_hex(16);
    const auto key = util::random_bytes(32);
    vault_.key = vault::VaultKey(std::span<const std::uint8_t, 32>(key.data(), 32));
  }
  // What another PC gets when it unlocks this office's vault.
  vault::OpenVault unlock() const {
    auto opened = vault::vault_open_with_password(folder_.path().string(), kOfficePassword);
    if (!opened) throw std::runtime_error("vault open: " + opened.error().display());
    return std::move(*opened);
  }
  const vault::OpenVault& vault() const { return vault_; }
  const std::filesystem::path& dir() const { return vault_.dir; }
  std::filesystem::path file(const std::string& name) const { return vault_.dir / name; }

  // The decrypted content of a shared file, nullopt when it does not exist.
  std::optional<std::string> read_shared(const std::string& name, const std::string& label) const {
    auto r = vault::shared_file_read(vault_.dir, vault_.key, vault_.org_id(), name, label);
    if (!r) throw std::runtime_error("shared read: " + r.error().display());
    if (!*r) return std::nullopt;
    return std::string(util::as_text(**r));
  }
  // A peer writes this plaintext into a shared file.
  void write_shared(const std::string& name, const std::string& label, const std::string& text) const {
    auto w = vault::shared_file_write(vault_.dir, vault_.key, vault_.org_id(), name, label, util::as_bytes(text));
    if (!w) throw std::runtime_error("shared write: " + w.error().display());
  }

 private:
  TempDir folder_;
  vault::OpenVault vault_;
};

// One PC: its own data folder and database, and its own clock.
class Pc {
 public:
  explicit Pc(std::int64_t clock = 1'700'000'000) : clock_(clock) {
    // The settings keep their token in the credential store: keep it in memory.
    static const bool memory_store = [] {
      platform::set_credential_store(platform::make_memory_credential_store());
      return true;
    }();
    (void)memory_store;
    auto conn = db::Connection::open(data_.path() / "velmoranquist.sqlite");
    if (!conn) throw std::runtime_error("open: " + conn.error().display());
    if (auto m = db::db_migrate(*conn); !m) throw std::runtime_error("migrate: " + m.error().display());
    db_ = std::make_unique<db::Db>(std::move(*conn));
  }
  ~Pc() { util::clear_test_clock(); }

  // Makes this PC's clock the process clock; every call moves it on by `step`.
  db::Db& at(std::int64_t step = 1) {
    clock_ += step;
    util::set_test_clock_seconds(clock_);
    return *db_;
  }
  db::Db& db() { return *db_; }
  std::int64_t now() const { return clock_; }
  const std::filesystem::path& data() const { return data_.path(); }

 private:
  TempDir data_;
  std::unique_ptr<db::Db> db_;
  std::int64_t clock_;
};

// A certificate with its key as PKCS#12, made by the openssl tool.
struct Made {
  util::Bytes p12;
  x509::CertInfo info;
};

inline Made make_certificate(const std::filesystem::path& dir, const std::string& cn) {
  const auto key = dir / "k.pem", cert = dir / "c.pem", p12 = dir / "c.p12", der = dir / "c.der";
  auto r = test::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                              cert.string(), "-days", "400", "-subj",
                              "/C=ES/serialNumber=IDCES-12345678Z/GN=ANA/SN=GARCIA/CN=" + cn});
  if (r.exit_code != 0) throw std::runtime_error("openssl req: " + r.err);
  r = test::run_command({"openssl", "pkcs12", "-export", "-in", cert.string(), "-inkey", key.string(), "-out",
                         p12.string(), "-passout", "pass:secreto"});
  if (r.exit_code != 0) throw std::runtime_error("openssl pkcs12: " + r.err);
  r = test::run_command({"openssl", "x509", "-in", cert.string(), "-outform", "DER", "-out", der.string()});
  if (r.exit_code != 0) throw std::runtime_error("openssl x509: " + r.err);
  const std::string der_bytes = test::read_file(der), p12_bytes = test::read_file(p12);
  auto info = x509::parse_certificate(util::as_bytes(der_bytes));
  if (!info) throw std::runtime_error("parse: " + info.error());
  return {util::Bytes(p12_bytes.begin(), p12_bytes.end()), *info};
}

// Made once: RSA key generation is the slow part.
inline const Made& certificate() {
  static test::TempDir dir;
  static const Made made = make_certificate(dir.path(), "GARCIA ANA - 12345678Z");
  return made;
}

}  // namespace vq::test
