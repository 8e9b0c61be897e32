// The record readers of the vault files, the shared files and the local
// store: every text is a record or a reader's error, never a crash; a record
// that was read is written and read back to the same record where the
// record's writer is exact. The first byte chooses the reader.
//
// VQ_FUZZ_WRITE_SEEDS=DIR writes one record of each kind, made by the
// records' own writers, into DIR and ends.
#include <cstdlib>
#include <filesystem>

#include "db/cert_meta.hpp"
#include "db/clients.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "fuzz_support.hpp"
#include "sync/config_sync.hpp"
#include "util/json.hpp"
#include "vault/entries.hpp"
#include "vault/entry_scan.hpp"
#include "vault/header.hpp"
#include "vault/profile.hpp"
#include "vault/transfer.hpp"

namespace {

// Each seed is made by the production writer of its record, so it starts the fuzzer on text in the
// current format. The number given to each seed has to be the case label of its reader in the
// switch of LLVMFuzzerTestOneInput; when a case moves, its seed has to move with it.
void write_seeds(const std::filesystem::path& out) {
  using namespace vq;
  const std::string fp(64, 'A');
  auto seed = [&](int choice, const std::string& name, const std::string& text) {
    // The choice goes in front as one raw byte. Building it with a count and a char keeps choice 0
    // as a real NUL byte, which a C string literal would drop as its terminator.
    fuzz::write_seed(out, name, std::string(1, static_cast<char>(choice)) + text);
  };
  db::CertMeta meta;
  meta.fingerprint = fp;
  meta.alias = "Ana";
  meta.tags = {"iva", "renta"};
  meta.client = "Cliente S.L.";
  meta.dehu_enabled = true;
  meta.updated_at = 1700000000;
  meta.updated_by = "ana@pc1";
  seed(0, "cert-meta", db::cert_meta_json(meta));
  vault::VaultEntry entry;
  entry.fingerprint = fp;
  entry.snapshot.holder = "RUIZ LOPEZ ANA";
  entry.snapshot.nif = "87654321X";
  entry.snapshot.issuer_cn = "AC FNMT Usuarios";
  entry.snapshot.not_after = "2030-03-01T00:00:00Z";
  // The same instant as the text above, in Unix seconds: 2030-01-01 is 1893456000, and 59 days of
  // 86400 seconds bring it to 1898553600.
  entry.snapshot.not_after_ts = 1898553600;
  entry.meta = meta;
  seed(1, "vault-entry", vault::vault_entry_json(entry));
  seed(2, "bundle", vault::pkcs12_bundle_json({"MIIBAA==", "clave"}));
  seed(3, "profile",
       json::write_compact(vault::profile_to_json({"Gestoría Ruiz", "Ana", "ana@example.es", "600000000", true})));
  const db::AgencyClient client{"B12345678", "Clínica SL", true, true, false, 1700000000, "ana@pc1"};
  seed(4, "dehu-config", sync::dehu_config_write({{fp}, 1700000000, {client}}));
  // The mark writers and the client writer give one object each, while readers 5 to 7 expect an
  // array, so the brackets are added by hand.
  seed(5, "seen-marks", "[" + db::dehu_seen_mark_json({"N-1", fp, true, 1700000000, "ana@pc1"}) + "]");
  seed(6, "download-marks", "[" + db::download_mark_json({"N-1", "87654321X", "a/b.pdf", 1700000000, "ana"}) + "]");
  seed(7, "clients", "[" + db::dehu_client_json(client) + "]");
  vault::Header header;
  header.kdf = vault::Kdf{"argon2id", 65536, 3, 1, "c2FsdHNhbHRzYWx0c2FsdA=="};
  header.org_id = "00112233445566778899aabbccddeeff";
  header.created_at = 1700000000;
  header.check = "VlFWMQ==";
  seed(8, "vault-json", vault::vault_header_text(header));
  vault::File file;
  file.format = std::string(vault::kCertvaultFormat);
  file.version = 1;
  file.kdf = header.kdf;
  file.check = "VlFWMQ==";
  file.exported_at = 1700000000;
  // One record leaves its last field unset and the other fills it, so the seed covers both forms
  // of the optional value.
  file.records = {{fp, "VlFWMQ==", std::nullopt}, {std::string(64, 'b'), "VlFWMQ==", "VlFWMQ=="}};
  seed(9, "certvault", vault::certvault_file_text(file));
}

template <class T>
void read(std::string_view text) {
  auto r = vq::json::read_text_as<T>(text);
  if (!r) (void)r.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input, so leaving here writes the seeds without any
  // fuzzing.
  if (const char* out = vq::fuzz::seed_folder()) {
    write_seeds(out);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  // The count has to cover the cases 0 to 8 and the default, which stands for 9. A new reader
  // needs a higher count, its own case and a seed.
  const auto in = fuzz::split(data, size, 10);
  const std::string_view text = in.text();
  switch (in.choice) {
    case 0: {
      auto meta = db::cert_meta_parse(text);
      if (meta) {
        auto back = db::cert_meta_parse(db::cert_meta_json(*meta));
        // Only a successful second read is asked for here; the two records are not compared.
        if (!back) std::abort();
      }
      break;
    }
    case 1: {
      // The scan in front of the tree reader takes nothing that the tree
      // reader reads otherwise, and every entry the writer leaves.
      vault::VaultEntry scanned;
      const bool taken = vault::detail::entry_scan(text, scanned);
      const auto tree = json::read_text_as<vault::VaultEntry>(text);
      // The check goes one way: the scan may decline a text that the tree reader accepts, but what
      // it takes must equal the tree's entry.
      if (taken && (!tree || !(*tree == scanned))) std::abort();
      auto entry = vault::vault_entry_from_json(text);
      // The public reader must accept exactly the texts the tree reader accepts, whether or not
      // the scan took them.
      if (entry.has_value() != tree.has_value()) std::abort();
      if (entry) {
        const std::string written = vault::vault_entry_json(*entry);
        auto back = vault::vault_entry_from_json(written);
        // The fields are compared one by one, and the unknown keys are left out of the comparison.
        if (!back || back->fingerprint != entry->fingerprint || !(back->snapshot == entry->snapshot) ||
            !(back->meta == entry->meta))
          std::abort();
        vault::VaultEntry again;
        // An entry that carries unknown keys may be declined by the scan; without them, the
        // writer's own output must be taken.
        if (entry->unknown == vault::UnknownKeys{} && !vault::detail::entry_scan(written, again)) std::abort();
      }
      break;
    }
    case 2: {
      auto bundle = vault::pkcs12_bundle_from_json(text);
      if (bundle) {
        auto back = vault::pkcs12_bundle_from_json(vault::pkcs12_bundle_json(*bundle));
        if (!back || back->password != bundle->password || back->p12_base64 != bundle->p12_base64) std::abort();
      }
      break;
    }
    case 3: {
      auto profile = vault::profile_from_json(text);
      if (profile) {
        auto back = vault::profile_from_json(json::write_compact(vault::profile_to_json(*profile)));
        if (!back || !(*back == *profile)) std::abort();
      }
      break;
    }
    case 4: {
      auto config = json::read_text_as<sync::DehuConfig>(text);
      if (config) {
        auto back = json::read_text_as<sync::DehuConfig>(sync::dehu_config_write(*config));
        if (!back || !(*back == *config)) std::abort();
      }
      break;
    }
    case 5:
      read<std::vector<db::DehuSeenMark>>(text);
      break;
    case 6:
      read<std::vector<db::DownloadMark>>(text);
      break;
    case 7:
      read<std::vector<db::AgencyClient>>(text);
      break;
    case 8: {
      auto header = vault::vault_header_from_json(text);
      if (header) {
        auto back = vault::vault_header_from_json(vault::vault_header_text(*header));
        if (!back || !(*back == *header)) std::abort();
      }
      break;
    }
    default: {
      auto file = vault::certvault_file_from_json(text);
      if (file) {
        auto back = vault::certvault_file_from_json(vault::certvault_file_text(*file));
        // A file that was read must survive writing unchanged, including which records have their
        // optional value.
        if (!back || !(*back == *file)) std::abort();
      } else {
        (void)vault::vault_format_error_from_json(file.error()).display();
      }
      break;
    }
  }
  return 0;
}
