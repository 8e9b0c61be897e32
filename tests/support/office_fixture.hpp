// The top rung: a small office. One shared vault folder and any number of
// PCs, each with its own data folder, its own migrated database and its own
// clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "db_fixture.hpp"
#include "test_support.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

namespace vq::test {

inline constexpr const char* kOfficePassword = "contraseña-de-la-oficina";

// The shared vault folder of an office. By default the folder is laid out as
// the vault keeps it and opened with a random key, which is all the passes
// use; with `real` it is created by the vault code itself from the office
// password (a deliberately slow key derivation), and every PC opens it with
// that password on its own.
class Office {
 public:
  explicit Office(bool real = false);
  // What another PC gets when it unlocks this office's vault.
  vault::OpenVault unlock() const;
  const vault::OpenVault& vault() const { return vault_; }
  const std::filesystem::path& dir() const { return vault_.dir; }
  std::filesystem::path file(const std::string& name) const { return vault_.dir / name; }

  // The decrypted content of a shared file, nullopt when it does not exist.
  std::optional<std::string> read_shared(const std::string& name, const std::string& label) const;
  // A peer writes this plaintext into a shared file.
  void write_shared(const std::string& name, const std::string& label, const std::string& text) const;

 private:
  TempDir folder_;
  vault::OpenVault vault_;
};

// One PC: its own data folder and database, and its own clock. The PCs of a
// process share one memory credential store (the settings keep their token
// there).
class Pc {
 public:
  explicit Pc(std::int64_t clock = 1'700'000'000);
  ~Pc();

  // Makes this PC's clock the process clock; every call moves it on by `step`.
  db::Db& at(std::int64_t step = 1);
  db::Db& db() { return migrated_.db(); }
  std::int64_t now() const { return clock_; }
  const std::filesystem::path& data() const { return data_.path(); }

 private:
  TempDir data_;
  MigratedDb migrated_;
  std::int64_t clock_;
};

}  // namespace vq::test
