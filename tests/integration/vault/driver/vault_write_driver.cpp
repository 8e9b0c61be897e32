// The child process of the crash-injection test: performs one kind of vault
// write on the vault of a work folder, so that the test can kill it at any
// system call of that write and look at what it left.
//
//   vault-write-driver prepare WORK   builds the starting state in WORK
//   vault-write-driver KIND WORK      performs the write KIND (crash_writes.hpp)
//
// Exit status 0 when the write completed, 1 with the error on standard error
// when it failed, 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "../crash_writes.hpp"
#include "db/db.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "platform/credentials.hpp"
#include "util/clock.hpp"
#include "vault/backup.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/files.hpp"
#include "vault/header.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"

namespace {

using namespace vq;
using namespace vq::test::crash;
namespace fs = std::filesystem;

// The leave to write into the vault this program made; a folder that does not
// hold it ends the program.
vq::vault::VaultWrite writable(const vq::vault::OpenVault& v) {
  auto same = vq::vault::vault_identity_check(v);
  if (!same) std::abort();
  return *same;
}

int fail(std::string_view what) {
  std::cerr << "vault-write-driver: " << what << "\n";
  return 1;
}

template <class R>
bool failed(const R& r, std::string_view step, int& status) {
  if (r) return false;
  if constexpr (requires { r.error().display(); }) {
    status = fail(std::string(step) + ": " + r.error().display());
  } else {
    status = fail(std::string(step) + ": " + r.error());
  }
  return true;
}

vault::Pkcs12Bundle bundle_of(std::string_view password) {
  return vault::Pkcs12Bundle{util::base64_encode(std::string_view("bytes de prueba")), std::string(password)};
}

std::expected<std::shared_ptr<db::Db>, std::string> open_database(const Layout& at) {
  fs::create_directories(at.database().parent_path());
  auto conn = db::Connection::open(at.database());
  if (!conn) return std::unexpected(conn.error().display());
  if (auto m = db::db_migrate(*conn); !m) return std::unexpected(m.error().display());
  return std::make_shared<db::Db>(std::move(*conn));
}

// The vault every run starts from: one stored certificate with an earlier
// version already archived in the same second (so a new copy takes the next
// free name), the four shared files, an earlier transfer file, a transfer
// file to import, an earlier backup of the same day and a database that
// knows the backup folder.
int prepare(const Layout& at) {
  int status = 0;
  fs::create_directories(at.root);
  const vault::Kdf cheap{"argon2id", 8, 1, 1, util::base64_encode(util::random_bytes(16))};
  auto key = vault::derive_vault_key(cheap, kPassword);
  if (failed(key, "clave", status)) return status;
  vault::Header h;
  h.kdf = cheap;
  h.org_id = util::random_hex(16);
  h.created_at = kClock;
  h.check = util::base64_encode(vault::envelope_encrypt(*key, "check", h.org_id, vault::kKeyCheck));
  fs::create_directories(at.certs());
  const std::string header = vault::vault_header_text(h);
  if (failed(vault::file_write_new(at.vault() / "vault.json", util::as_bytes(header)), "vault.json", status)) {
    return status;
  }
  const vault::OpenVault v{at.vault(), h, *key};
  if (failed(vault::write_meta_entry(writable(v), entry_of(kFpOld, "primera versión", 0)), "entrada", status))
    return status;
  if (failed(vault::write_meta_entry(writable(v), entry_of(kFpOld, kOldNotes, 1)), "entrada", status)) return status;
  if (failed(vault::write_bundle_entry(writable(v), kFpOld, bundle_of(kOldBundlePassword)), "paquete", status))
    return status;
  for (const auto& f : kSharedFiles) {
    const std::string content = shared_content(f.name, false);
    if (failed(vault::shared_file_write(writable(v), f.name, f.label, util::as_bytes(content)), f.name, status)) {
      return status;
    }
  }
  // The file to import: the stored certificate in a newer version, and
  // another one; made from a vault of its own, which goes again.
  const vault::Kdf file_kdf{"argon2id", 8, 1, 1, util::base64_encode(util::random_bytes(16))};
  auto file_key = vault::derive_vault_key(file_kdf, kFilePassword);
  if (failed(file_key, "clave del fichero", status)) return status;
  {
    const fs::path origin = at.root / "origen";
    fs::create_directories(origin / "certs");
    if (failed(vault::file_write_new(origin / "vault.json", util::as_bytes(header)), "origen", status)) return status;
    const vault::OpenVault source{origin, h, *key};
    for (const auto& fp : {kFpOld, kFpImported}) {
      if (failed(vault::write_meta_entry(writable(source), entry_of(fp, kNewNotes, 3)), "origen", status))
        return status;
      if (failed(vault::write_bundle_entry(writable(source), fp, bundle_of(kNewBundlePassword)), "origen", status)) {
        return status;
      }
    }
    auto text = vault::export_certvault(source, std::nullopt, *file_key, file_kdf);
    if (failed(text, "fichero de entrada", status)) return status;
    if (failed(vault::file_write_new(at.import_file(), util::as_bytes(*text)), "fichero de entrada", status)) {
      return status;
    }
    fs::remove_all(origin);
  }
  // An earlier transfer file where the export writes.
  auto earlier = vault::export_certvault(v, std::nullopt, *file_key, file_kdf);
  if (failed(earlier, "exportación anterior", status)) return status;
  if (failed(vault::file_write_new(at.export_file(), util::as_bytes(*earlier)), "exportación anterior", status)) {
    return status;
  }
  // The day's earlier backup, an hour before the child's clock.
  auto database = open_database(at);
  if (failed(database, "base de datos", status)) return status;
  auto configured = db::settings_update(**database, [&](db::Settings& s) {
    s.backup_dir = at.backups().string();
    return true;
  });
  if (failed(configured, "ajustes", status)) return status;
  vault::VaultState state;
  state.open = std::make_shared<vault::OpenVault>(v);
  util::set_test_clock_seconds(kClock - 3600);
  auto backup = vault::run_backup(**database, state, true);
  if (failed(backup, "copia anterior", status)) return status;
  return 0;
}

int perform(std::string_view kind, const Layout& at) {
  int status = 0;
  auto opened = vault::vault_open_with_password(at.share().string(), kPassword);
  if (failed(opened, "abrir la bóveda", status)) return status;
  vault::VaultState state;
  state.open = std::make_shared<vault::OpenVault>(std::move(*opened));
  const vault::OpenVault& v = *state.open;

  if (kind == "entry") {
    if (failed(vault::write_meta_entry(writable(v), entry_of(kFpNew, kNewNotes, 2)), kind, status)) return status;
  } else if (kind == "bundle") {
    if (failed(vault::write_bundle_entry(writable(v), kFpNew, bundle_of(kNewBundlePassword)), kind, status))
      return status;
  } else if (kind == "history") {
    if (failed(vault::write_meta_entry(writable(v), entry_of(kFpOld, kNewNotes, 2)), kind, status)) return status;
    if (failed(vault::write_bundle_entry(writable(v), kFpOld, bundle_of(kNewBundlePassword)), kind, status))
      return status;
  } else if (kind == "remove") {
    if (failed(vault::vault_entry_remove(writable(v), kFpOld), kind, status)) return status;
  } else if (kind == "shared") {
    for (const auto& f : kSharedFiles) {
      const std::string content = shared_content(f.name, true);
      if (failed(vault::shared_file_write(writable(v), f.name, f.label, util::as_bytes(content)), f.name, status)) {
        return status;
      }
    }
  } else if (kind == "import") {
    if (failed(vault::certvault_import_from_file(state, at.import_file(), kFilePassword), kind, status)) {
      return status;
    }
  } else if (kind == "export") {
    if (failed(vault::certvault_export_to_file(state, at.export_file(), std::nullopt, kFilePassword), kind, status)) {
      return status;
    }
  } else if (kind == "backup") {
    auto database = open_database(at);
    if (failed(database, "base de datos", status)) return status;
    if (failed(vault::run_backup(**database, state, true), kind, status)) return status;
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "uso: vault-write-driver prepare|KIND WORK\n";
    return 2;
  }
  const std::string_view kind = argv[1];
  const Layout at{argv[2]};
  // No desktop service: the settings' token lookup stays in this process.
  platform::set_credential_store(platform::make_memory_credential_store());
  util::set_test_clock_seconds(kClock);
  return kind == "prepare" ? prepare(at) : perform(kind, at);
}
