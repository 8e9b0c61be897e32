// Helpers of the vault tests: cheap key-derivation costs, the independent
// python reader/writer, and running a piece of code as another user.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "platform/credentials.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "vault/entries.hpp"
#include "vault/header.hpp"
#include "vault/vault.hpp"

namespace vq::test {

// Costs that derive in a millisecond, for tests that are not about them.
inline vault::Kdf cheap_kdf() { return vault::Kdf{"argon2id", 8, 1, 1, util::base64_encode(util::random_bytes(16))}; }

// The snapshot of a company seal certificate, for tests where only its
// expiry matters.
inline vault::CertSnapshot sello_snapshot(std::int64_t not_after_ts) {
  return vault::CertSnapshot{"EMPRESA SL",
                             std::nullopt,
                             "EMPRESA SL",
                             "B12345678",
                             x509::CertKind::SelloEmpresa,
                             x509::CertProvider::Camerfirma,
                             "Camerfirma AC",
                             "2031-01-01T00:00:00Z",
                             not_after_ts};
}

// Writes a vault.json made with the given costs; returns the open vault.
inline vault::OpenVault write_test_vault(const std::filesystem::path& folder, std::string_view password,
                                         vault::Kdf kdf = cheap_kdf()) {
  auto key = vault::derive_vault_key(kdf, password);
  if (!key) throw std::runtime_error(key.error().display());
  vault::Header h;
  h.kdf = kdf;
  h.org_id = util::random_hex(16);
  h.created_at = 1700000000;
  h.check = util::base64_encode(vault::envelope_encrypt(*key, "check", h.org_id, vault::kKeyCheck));
  std::filesystem::create_directories(folder / "velmoranquist" / "certs");
  write_file(folder / "velmoranquist" / "vault.json", vault::vault_header_text(h));
  return vault::OpenVault{folder / "velmoranquist", h, std::move(*key)};
}

inline std::string vault_tool() { return (source_dir() / "tools" / "vault_tool.py").string(); }

inline CommandResult run_vault_tool(const std::string& command, const std::filesystem::path& folder,
                                    const std::string& input) {
  return run_command({"/usr/bin/python3", vault_tool(), command, folder.string()}, input);
}

// Runs fn in a child process; as root the child first becomes "nobody" so
// that folder permissions apply. The step keeps its files in `folder`, a
// TempDir(TempDir::Reach::AnyUser): the child exits with 98 when it cannot
// enter it, as every step would fail alike there. Returns fn's exit code.
inline int run_as_unprivileged(const std::filesystem::path& folder, const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    if (access(folder.c_str(), X_OK) != 0) _exit(98);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A migrated database in a scratch folder, a memory credential store and an
// empty vault state.
class VaultDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(dir / "velmoranquist.sqlite");
    ASSERT_TRUE(c) << c.error().display();
    ASSERT_TRUE(db::db_migrate(*c));
    database = std::make_shared<db::Db>(std::move(*c));
    credentials = platform::make_memory_credential_store();
    platform::set_credential_store(credentials);
  }
  void TearDown() override { platform::set_credential_store(nullptr); }

  db::Settings settings() {
    auto s = db::settings_load(*database);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : db::Settings{};
  }
  void store(const db::Settings& s) {
    auto r = db::settings_store(*database, s);
    ASSERT_TRUE(r) << r.error().display();
  }

  TempDir dir;
  std::shared_ptr<db::Db> database;
  std::shared_ptr<platform::CredentialStore> credentials;
  vault::VaultState state;
};

}  // namespace vq::test
