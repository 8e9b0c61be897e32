/*
 * Swaps the open vault, keeps vault passwords in the platform's credential store, and builds the
 * status of a folder. The swap also records the folder and organisation id under seen_mutex, which
 * lets vault_load_state answer while another thread holds the vault lock. Where both mutexes are
 * held, state.mutex is taken first.
 */
#include <system_error>

#include "platform/credentials.hpp"
#include "util/text.hpp"
#include "vault/files.hpp"
#include "vault/root_files.hpp"
#include "vault/vault.hpp"

namespace vq::vault {

namespace fs = std::filesystem;

void vault_state_replace(VaultState& state, std::shared_ptr<OpenVault> vault) {
  // Declared outside the locked block: if this is the last reference, the vault is destroyed after
  // both mutexes are released.
  std::shared_ptr<OpenVault> previous;
  {
    std::lock_guard lock(state.mutex);
    // Built before the exchange, which leaves `vault` empty.
    VaultState::Seen seen = vault ? VaultState::Seen{vault->dir, vault->org_id()} : VaultState::Seen{};
    previous = std::exchange(state.open, std::move(vault));
    std::lock_guard look(state.seen_mutex);
    state.seen = std::move(seen);
  }
  // The previous vault (and its key, wiped by its destructor) goes when the
  // last holder lets it go.
}

void vault_state_clear(VaultState& state) { vault_state_replace(state, nullptr); }

std::string vault_credential_target(std::string_view org_id) {
  return std::string(org_id) + "." + std::string(kCredentialService);
}

std::expected<std::optional<std::string>, VaultError> vault_password_recall(std::string_view org_id) {
  auto store = platform::credential_store();
  // Without a store nothing can be remembered, so this is an empty success;
  // vault_password_remember reports the same case as an error.
  if (!store) return std::optional<std::string>{};
  auto r = store->read(vault_credential_target(org_id), org_id);
  if (!r) return std::unexpected(VaultError::credential(r.error().text));
  if (r->has_value() && !util::utf8_valid(**r)) {
    util::secure_zero(**r);
    return std::unexpected(VaultError::credential("Data is not UTF-8 encoded"));
  }
  return std::move(*r);
}

std::expected<void, VaultError> vault_password_remember(std::string_view org_id, std::string_view password) {
  auto store = platform::credential_store();
  if (!store) return std::unexpected(VaultError::credential("Platform secure storage failure: no store"));
  auto r = store->write(vault_credential_target(org_id), org_id, password);
  if (!r) return std::unexpected(VaultError::credential(r.error().text));
  return {};
}

std::expected<void, VaultError> vault_password_forget(std::string_view org_id) {
  auto store = platform::credential_store();
  if (!store) return {};
  auto r = store->remove(vault_credential_target(org_id), org_id);
  if (!r) return std::unexpected(VaultError::credential(r.error().text));
  return {};
}

VaultStatus vault_load_state(std::string_view folder, VaultState& state) {
  VaultStatus s;
  s.folder = std::string(folder);
  std::error_code ec;
  // With the error_code, a folder that cannot be examined counts as having no vault instead of
  // throwing.
  s.exists = !folder.empty() && fs::is_regular_file(fs::status(vault_header_path(folder), ec));

  // The open vault as the state holds it, or, while a pass holds the vault
  // lock, as it was last set.
  VaultState::Seen open;
  // The caller must not hold state.mutex already: try_lock by the owning thread is undefined for a
  // std::mutex.
  if (std::unique_lock lock(state.mutex, std::try_to_lock); lock.owns_lock()) {
    if (state.open) open = {state.open->dir, state.open->org_id()};
  } else {
    std::lock_guard look(state.seen_mutex);
    open = state.seen;
  }
  if (!folder.empty() && !open.dir.empty() && same_path_components(open.dir, vault_dir_of(folder))) {
    s.unlocked = true;
    s.org_id = std::move(open.org_id);
  } else if (s.exists) {
    // A locked vault's id comes from its header, which is read without the key. Any failure leaves
    // org_id unset, and the credential store is then not asked.
    auto raw = root_file_read(vault_dir_of(folder), kHeaderFileName);
    if (raw && *raw) {
      auto header = vault_header_from_json(util::as_text(**raw));
      if (header) s.org_id = std::move(header->org_id);
    }
  }
  if (s.org_id) {
    auto recalled = vault_password_recall(*s.org_id);
    s.remembered = recalled && recalled->has_value();
    // Only the password's presence is reported, so its text is wiped here.
    if (recalled && recalled->has_value()) util::secure_zero(**recalled);
  }
  return s;
}

}  // namespace vq::vault
