/*
 * Makes the vault folders the tests open and runs the python tools that read and write them from
 * outside. Two makers write the same layout, a certs folder beside a vault.json, and hand back the
 * open vault with its key: one derives the key from a password, the other takes random bytes. In
 * both, the header carries a check text encrypted under that key together with the organisation
 * id, so key and id must be settled before the check is made.
 */
#include "vault_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "util/bytes.hpp"
#include "vault/envelope.hpp"

namespace vq::test {

// The random bytes are new on each call, and since this is also a default argument it runs anew
// for each vault made without an explicit kdf.
vault::Kdf cheap_kdf() { return vault::Kdf{"argon2id", 8, 1, 1, util::base64_encode(util::random_bytes(16))}; }

// The fixed-size span needs exactly 32 bytes, so the count asked for and the extent must change
// together.
vault::VaultKey random_vault_key() {
  const auto bytes = util::random_bytes(32);
  return vault::VaultKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

vault::OpenVault write_test_vault(const std::filesystem::path& share, std::string_view password, vault::Kdf kdf) {
  auto key = vault::derive_vault_key(kdf, password);
  if (!key) throw std::runtime_error(key.error().display());
  vault::Header h;
  h.kdf = kdf;
  h.org_id = util::random_hex(16);
  h.created_at = 1700000000;
  h.check = util::base64_encode(vault::envelope_encrypt(*key, "check", h.org_id, vault::kKeyCheck));
  std::filesystem::create_directories(share / "velmoranquist" / "certs");
  write_file(share / "velmoranquist" / "vault.json", vault::vault_header_text(h));
  // The key is moved out only here, after the check was encrypted with it.
  return vault::OpenVault{share / "velmoranquist", h, std::move(*key)};
}

// Aborting instead of returning the error lets callers pass the result straight into a write call.
vault::VaultWrite writable(const vault::OpenVault& vault) {
  auto same = vault::vault_identity_check(vault);
  if (!same) {
    std::fprintf(stderr, "the test's vault folder does not hold its vault: %s\n", same.error().display().c_str());
    std::abort();
  }
  return *same;
}

vault::OpenVault keyed_test_vault(const std::filesystem::path& share) {
  vault::OpenVault v;
  v.dir = share / "velmoranquist";
  std::filesystem::create_directories(v.dir / "certs");
  v.header.kdf = cheap_kdf();
  v.header.org_id = util::random_hex(16);
  v.header.created_at = 1700000000;
  v.key = random_vault_key();
  // Uses the key and the org_id set above; made earlier, the check would be bound to empty values.
  v.header.check = util::base64_encode(vault::envelope_encrypt(v.key, "check", v.header.org_id, vault::kKeyCheck));
  write_file(v.dir / "vault.json", vault::vault_header_text(v.header));
  return v;
}

vault::CertSnapshot sello_snapshot(std::int64_t not_after_ts) {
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

vault::CertSnapshot persona_snapshot(std::string holder, std::string not_after, std::int64_t not_after_ts) {
  return vault::CertSnapshot{
      std::move(holder),        "12345678Z",        std::nullopt,         std::nullopt, x509::CertKind::PersonaFisica,
      x509::CertProvider::Fnmt, "AC FNMT Usuarios", std::move(not_after), not_after_ts};
}

std::string vault_tool() { return (source_dir() / "tools" / "vault_tool.py").string(); }

CommandResult run_vault_tool(const std::string& command, const std::filesystem::path& folder,
                             const std::string& input) {
  return run_command({"/usr/bin/python3", vault_tool(), command, folder.string()}, input);
}

std::string certvault_tool() { return (source_dir() / "tools" / "certvault_tool.py").string(); }

CommandResult run_certvault_tool(const std::string& command, const std::filesystem::path& file,
                                 const std::string& input) {
  return run_command({"/usr/bin/python3", certvault_tool(), command, file.string()}, input);
}

}  // namespace vq::test
