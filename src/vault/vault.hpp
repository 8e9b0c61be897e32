// The vault of an office: the folder layout, creating and opening a vault,
// the unlocked vault (OpenVault) and the status of a vault folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/cert_meta.hpp"
#include "db/table_changes.hpp"
#include "util/json.hpp"
#include "util/static_text.hpp"
#include "vault/envelope.hpp"
#include "vault/error.hpp"
#include "vault/header.hpp"
#include "vault/state.hpp"

namespace vq::vault {

// The unlocked vault. Exactly one or none per process (in VaultState); the key
// is wiped when the record is dropped.
// What a pass of this PC knows of one shared file after merging it or writing
// it: the digest of the file as it was then, the local table's changes value
// at which the table held nothing the file lacked, and the file's records the
// pass does not take in (written back as they are whenever it rewrites the
// file), of which `unread` did not read, and the keys of a newer version in
// the records it does take, by the record's key (written back with them).
struct SharedFileMemo {
  FileDigest digest{};
  db::TableChanges local;
  std::vector<json::Json> kept;
  std::size_t unread = 0;
  std::unordered_map<std::string, json::Json> unknown = {};
};

// The metadata entries as the listings last read them whole (vault/entries.cpp).
struct EntryMemo;

// This PC's metadata rows by fingerprint as a pass last read them, and the
// table's changes value read just before them: while table_changes still
// gives that value, they are the table's rows.
struct LocalMetaMemo {
  std::mutex mutex;
  db::TableChanges level;
  std::shared_ptr<const std::unordered_map<std::string, db::CertMeta>> rows;
};

struct OpenVault {
  std::filesystem::path dir;  // the chosen folder joined with "velmoranquist"
  Header header;
  VaultKey key;
  // By file name; read and written only by the passes, under the vault lock.
  // Lost when the vault closes or the program ends: the next pass then reads
  // the file whole.
  mutable std::map<std::string, SharedFileMemo, std::less<>> shared_memos = {};
  // Made by the first listing; lost with the open vault, like the memos above.
  mutable std::shared_ptr<EntryMemo> entry_memo = {};
  // Read and written by the metadata pass and the list (sync/meta_sync.cpp).
  mutable std::shared_ptr<LocalMetaMemo> local_meta = std::make_shared<LocalMetaMemo>();

  const std::string& org_id() const { return header.org_id; }
};

// folder / "velmoranquist".
std::filesystem::path vault_dir_of(std::string_view folder);
// folder / "velmoranquist" / "vault.json".
std::filesystem::path vault_header_path(std::string_view folder);

// True when two paths have the same components (repeated separators, "."
// components and a final separator do not count; letter case does).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::string_view kShortPasswordText = util::static_text<[] {
  return util::TextBuilder{} << "la contraseña de la organización debe tener al menos " << kMinPasswordChars
                             << " caracteres";
}>;
// At least 8 characters, counted as Unicode scalar values.
bool vault_password_long_enough(std::string_view password);

// Creates the vault files in folder: refuses a folder whose "vault.json"
// exists (as anything), creates "velmoranquist/certs", derives the key of a
// new Kdf, and writes "vault.json" without ever replacing a file that another
// PC created meanwhile (AlreadyExists). The password length is the caller's
// check. A certs folder may stay behind after a failure.
std::expected<OpenVault, VaultError> vault_create_files(std::string_view folder, std::string_view password);

// Removes the temporary files of interrupted writes older than a day from the
// vault folder, "certs" and "certs/history" (remove_stale_temporaries); the
// count removed.
std::size_t remove_stale_vault_temporaries(const std::filesystem::path& vault_dir, std::int64_t now);

// Reads "vault.json" of the folder, derives the key and proves it with the
// key check: NoVault, Io, UnknownFormat or WrongPassword. A vault that opens
// is rid of its stale temporary files (remove_stale_vault_temporaries).
std::expected<OpenVault, VaultError> vault_open_with_password(std::string_view folder, std::string_view password);

// The folder a vault was unlocked from may later hold another vault (a
// remapped drive, a share swapped for another office's): nothing is written
// there then. Io with this text when "vault.json" names another organisation
// or key check, Tampered "vault.json" when it holds no header, and the
// folder's access error when it cannot be read (the share out of reach).
inline constexpr std::string_view kOtherVaultText =
    "la carpeta contiene ahora otra bóveda, no la que se abrió en este equipo; no se escribe nada en ella hasta que "
    "vuelva la de la oficina";
class VaultWrite;
// Reads the header of the folder (some hundred bytes) and compares it with
// the unlocked one: cheap enough to be called before each pass and each write.
// What it gives is the leave to write: every writer of the vault folder takes
// a VaultWrite, and nothing else makes one, so no write can skip the check.
std::expected<VaultWrite, VaultError> vault_identity_check(const OpenVault& vault);

// The open vault whose folder was found to hold it still. Lives no longer
// than the open vault it names; taken for one pass or one command, not kept.
class VaultWrite {
 public:
  const OpenVault& vault() const { return vault_; }

 private:
  explicit VaultWrite(const OpenVault& vault) : vault_(vault) {}
  friend std::expected<VaultWrite, VaultError> vault_identity_check(const OpenVault& vault);
  const OpenVault& vault_;
};

struct VaultStatus {
  std::string folder;
  bool exists = false;
  bool unlocked = false;
  std::optional<std::string> org_id;
  bool remembered = false;

  bool operator==(const VaultStatus&) const = default;
};

// The status of a folder; never fails. Holds the vault lock while it runs.
VaultStatus vault_load_state(std::string_view folder, VaultState& state);

// Puts the vault into the state, dropping (and wiping) any vault open before.
void vault_state_replace(VaultState& state, std::shared_ptr<OpenVault> vault);
// Empties the state.
void vault_state_clear(VaultState& state);

// The remembered organisation password of a vault, in the system's credential
// storage under the target "{org_id}.es.marlowquendisvar.velmoranquist.vault"
// and the user org_id.
inline constexpr std::string_view kCredentialService = "es.marlowquendisvar.velmoranquist.vault";
std::string vault_credential_target(std::string_view org_id);
std::expected<std::optional<std::string>, VaultError> vault_password_recall(std::string_view org_id);
std::expected<void, VaultError> vault_password_remember(std::string_view org_id, std::string_view password);
std::expected<void, VaultError> vault_password_forget(std::string_view org_id);

}  // namespace vq::vault
