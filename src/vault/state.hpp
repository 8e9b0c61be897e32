// The process-wide open-vault state: one mutex ("the vault lock") around the
// unlocked vault, empty at start-up. Whoever reads or writes vault files or
// shared files holds the mutex; where the database is needed too, the vault
// lock is taken first and the database lock inside it.
#pragma once

#include <memory>
#include <mutex>

namespace vq::vault {

struct OpenVault;  // the unlocked vault: folder, header and derived key (vault/vault.hpp)

struct VaultState {
  std::mutex mutex;
  std::shared_ptr<OpenVault> open;  // empty when no vault is open
};

}  // namespace vq::vault
