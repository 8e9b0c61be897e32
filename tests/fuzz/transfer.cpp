// Transfer files, as a user imports one from anywhere: any text is merged
// into the vault or refused with a VaultError, never a crash. Key derivation
// runs only for files whose costs derive in microseconds (the seeds' costs);
// the bounds of the costs are checked for every file.
//
// VQ_FUZZ_WRITE_SEEDS=DIR writes the generated seeds into DIR and ends.
#include "vault/transfer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "vault/entries.hpp"
#include "vault/header.hpp"
#include "vault/vault.hpp"

namespace {

using namespace vq;
namespace fs = std::filesystem;

// The leave to write into the vault this program made; a folder that does not
// hold it ends the program.
vq::vault::VaultWrite writable(const vq::vault::OpenVault& v) {
  auto same = vq::vault::vault_identity_check(v);
  if (!same) std::abort();
  return *same;
}

constexpr std::string_view kPassword = "contraseña del fichero";

vault::OpenVault scratch_vault() {
  const fs::path dir = fuzz::scratch() / "share" / "velmoranquist";
  std::error_code ec;
  fs::remove_all(dir / "certs", ec);
  fs::create_directories(dir / "certs");
  vault::OpenVault v{dir, vault::Header{}, fuzz::fixed_key()};
  v.header.org_id = "00112233445566778899aabbccddeeff";
  // Its header, so that the folder is the vault the imports write into.
  std::ofstream(dir / std::string(vault::kHeaderFileName), std::ios::binary) << vault::vault_header_text(v.header);
  return v;
}

void write_seeds(const fs::path& out) {
  const vault::Kdf kdf{"argon2id", 8, 1, 1, "c2FsdHNhbHRzYWx0c2FsdA=="};
  auto key = vault::derive_vault_key(kdf, kPassword);
  if (!key) std::abort();
  const vault::OpenVault v = scratch_vault();
  for (int i = 0; i < 2; ++i) {
    vault::VaultEntry e;
    e.fingerprint = std::string(64, i == 0 ? 'A' : 'B');
    e.snapshot.holder = "TITULAR";
    e.snapshot.issuer_cn = "AC";
    e.snapshot.not_after = "2030-01-01T00:00:00Z";
    e.meta.fingerprint = e.fingerprint;
    e.meta.updated_at = 10 + i;
    if (!vault::write_meta_entry(writable(v), e)) std::abort();
    if (i == 0 && !vault::write_bundle_entry(writable(v), e.fingerprint, {"MIIBAA==", "clave"})) std::abort();
  }
  auto both = vault::export_certvault(v, std::nullopt, *key, kdf);
  auto none = vault::export_certvault(v, std::vector<std::string>{}, *key, kdf);
  if (!both || !none) std::abort();
  fuzz::write_seed(out, "two-records", *both);
  fuzz::write_seed(out, "no-records", *none);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* out = fuzz::seed_folder()) {
    write_seeds(out);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto file = vault::certvault_file_from_json(text);
  if (!file) {
    (void)vault::vault_format_error_from_json(file.error()).display();
    return 0;
  }
  const auto& kdf = file->kdf;
  const vault::OpenVault v = scratch_vault();
  if (kdf.m_cost <= 64 && kdf.t_cost <= 2 && kdf.p_cost <= 1) {
    auto report = vault::certvault_import_bytes(v, text, kPassword);
    if (report) {
      // What was imported is listed and exported again.
      auto again = vault::export_certvault(v, std::nullopt, fuzz::fixed_key(), kdf);
      if (!again || !vault::certvault_file_from_json(*again)) std::abort();
    }
  } else {
    (void)vault::certvault_import_records(v, *file, fuzz::fixed_key());
  }
  return 0;
}
