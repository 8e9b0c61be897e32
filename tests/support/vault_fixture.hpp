// The fifth rung: a vault folder, opened. write_test_vault makes one that
// opens with its password like any other, with key-derivation costs cheap
// enough for tests; keyed_test_vault lays one out with a random key and a
// header of its own, for the passes and benchmarks that only use the open vault. The
// vault code itself makes real ones (vault::vault_create_files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "db_fixture.hpp"
#include "test_support.hpp"
#include "vault/entries.hpp"
#include "vault/header.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"

namespace vq::test {

// Costs that derive in a millisecond, for tests that are not about them.
vault::Kdf cheap_kdf();
// A key of random bytes.
vault::VaultKey random_vault_key();

// The leave to write into the test's own vault folder, which holds the vault
// it opened; a folder that does not ends the test program (a broken fixture).
vault::VaultWrite writable(const vault::OpenVault& vault);

// <share>/velmoranquist with its header (vault.json) made with `kdf` and the
// key derived from `password`; throws std::runtime_error.
vault::OpenVault write_test_vault(const std::filesystem::path& share, std::string_view password,
                                  vault::Kdf kdf = cheap_kdf());
// <share>/velmoranquist laid out as the vault keeps it (the certs folder and
// a header whose key check is sealed under it), opened with a random key;
// nothing is derived.
vault::OpenVault keyed_test_vault(const std::filesystem::path& share);

// The snapshot of a company seal certificate, for tests where only its
// expiry matters.
vault::CertSnapshot sello_snapshot(std::int64_t not_after_ts);
// The snapshot of a natural person's certificate from the FNMT.
vault::CertSnapshot persona_snapshot(std::string holder, std::string not_after, std::int64_t not_after_ts);

// The independent readers and writers (python3) of vault folders and of
// transfer files.
std::string vault_tool();
CommandResult run_vault_tool(const std::string& command, const std::filesystem::path& folder, const std::string& input);
std::string certvault_tool();
CommandResult run_certvault_tool(const std::string& command, const std::filesystem::path& file,
                                 const std::string& input);

// A migrated database in a scratch home and an empty vault state.
class VaultDbTest : public DbTest {
 protected:
  vault::VaultState state;
};

}  // namespace vq::test
