// The files of a vault folder as another PC (or anybody with write access to
// the share) could leave them: "vault.json", raw envelopes, and entry and
// shared files whose envelopes authenticate but whose content is anything.
// Each is read or refused with a VaultError, never a crash.
//
// VQ_FUZZ_WRITE_SEEDS=DIR writes the generated seeds (sealed with the fixed
// key) into DIR and ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.hpp"
#include "sync/config_sync.hpp"
#include "sync/shared_list.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/header.hpp"
#include "vault/vault.hpp"

namespace {

using namespace vq;
namespace fs = std::filesystem;

const std::string kFp = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kOrg = "00112233445566778899aabbccddeeff";

void put(const fs::path& path, std::span<const std::uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void header(std::string_view text) {
  auto h = vault::vault_header_from_json(text);
  if (!h) return;
  const auto& kdf = h->kdf;
  // Only costs that derive in microseconds; the bounds are checked either way.
  if (kdf.m_cost <= 64 && kdf.t_cost <= 2 && kdf.p_cost <= 1) (void)vault::derive_vault_key(kdf, "contraseña");
  if (auto check = util::base64_decode(h->check)) {
    (void)vault::envelope_decrypt(fuzz::fixed_key(), "check", h->org_id, *check);
  }
}

void envelopes(std::span<const std::uint8_t> bytes) {
  for (const auto& [label, name] : {std::pair{"meta", kFp}, std::pair{"p12", kFp}, std::pair{"check", kOrg}}) {
    auto plain = vault::envelope_decrypt(fuzz::fixed_key(), label, name, bytes);
    if (!plain) (void)plain.error().display();
  }
}

// The content sealed under the right names, in the files where the vault
// looks for it.
void sealed(std::span<const std::uint8_t> content) {
  static const fs::path dir = fuzz::scratch() / "share" / "velmoranquist";
  static const bool made = fs::create_directories(dir / "certs");
  (void)made;
  vault::OpenVault v{dir, vault::Header{}, fuzz::fixed_key()};
  v.header.org_id = kOrg;
  put(vault::entry_path(dir, kFp, "meta"), vault::envelope_encrypt(v.key, "meta", kFp, content));
  put(vault::entry_path(dir, kFp, "p12"), vault::envelope_encrypt(v.key, "p12", kFp, content));
  (void)vault::read_meta_entry(v, kFp);
  (void)vault::read_bundle(v, kFp);
  (void)vault::list_vault_entries(v);
  (void)vault::vault_bundle_exists(dir, kFp);
  put(dir / "dehu-config.enc", vault::envelope_encrypt(v.key, "dehu-config", kOrg, content));
  auto config = vault::shared_file_read(dir, v.key, kOrg, "dehu-config.enc", "dehu-config");
  if (!config) std::abort();  // it was just sealed with this key
  if (!*config) std::abort();
  // As the pass reads it: the document, then each client on its own.
  if (auto doc = sync::shared_document(**config); doc && doc->is_object()) {
    if (const auto clients = doc->find("clients"); clients != doc->end())
      (void)sync::shared_rows_read<db::AgencyClient>(*clients, db::agency_client_keys());
    (void)json::read_as<sync::DehuConfig>(*doc);
  }
}

void write_seeds(const fs::path& out) {
  const auto& key = fuzz::fixed_key();
  vault::Header h;
  h.kdf = vault::Kdf{"argon2id", 8, 1, 1, "c2FsdHNhbHRzYWx0c2FsdA=="};
  h.org_id = kOrg;
  h.created_at = 1700000000;
  h.check = util::base64_encode(vault::envelope_encrypt(key, "check", kOrg, vault::kKeyCheck));
  fuzz::write_seed(out, "header", std::string(1, '\0') + vault::vault_header_text(h));
  const auto envelope = vault::envelope_encrypt(key, "meta", kFp, std::string_view("{}"));
  fuzz::write_seed(out, "envelope", "\x01" + std::string(envelope.begin(), envelope.end()));
  vault::VaultEntry e;
  e.fingerprint = kFp;
  e.snapshot.holder = "RUIZ LOPEZ ANA";
  e.snapshot.nif = "87654321X";
  e.snapshot.issuer_cn = "AC FNMT Usuarios";
  e.snapshot.not_after = "2030-03-01T00:00:00Z";
  e.snapshot.not_after_ts = 1898553600;
  e.meta.fingerprint = kFp;
  e.meta.alias = "Ana";
  e.meta.tags = {"renta"};
  fuzz::write_seed(out, "sealed-entry", "\x02" + vault::vault_entry_json(e));
  fuzz::write_seed(out, "sealed-bundle", "\x02" + vault::pkcs12_bundle_json({"MIIBAA==", "clave"}));
  fuzz::write_seed(out, "sealed-config", "\x02" + sync::dehu_config_write(sync::DehuConfig{{kFp}, 1700000000, {}}));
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
  const auto in = fuzz::split(data, size, 3);
  switch (in.choice) {
    case 0:
      header(in.text());
      break;
    case 1:
      envelopes(in.rest);
      break;
    default:
      sealed(in.rest);
      break;
  }
  return 0;
}
