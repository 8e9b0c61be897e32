// The process-wide open-vault state: one mutex ("the vault lock") around the
// unlocked vault, empty at start-up. Whoever reads or writes vault files or
// shared files holds the mutex; where the database is needed too, the vault
// lock is taken first and the database lock inside it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace vq::vault {

struct OpenVault;  // the unlocked vault: folder, header and derived key (vault/vault.hpp)

struct VaultState {
  std::mutex mutex;
  std::shared_ptr<OpenVault> open;  // empty when no vault is open

  // Which vault is open, as vault_state_replace last set it, for the status
  // while a pass holds the vault lock: a quick look never waits for a pass.
  struct Seen {
    std::filesystem::path dir;  // empty when no vault is open
    std::string org_id;
  };
  std::mutex seen_mutex;
  Seen seen;
};

}  // namespace vq::vault
