// The per-user protected credential storage (the desktop's Secret Service on
// Linux). Secrets never go anywhere else: there is no fallback to a file.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vq::platform {

// The credential layer's own description of a failure; callers put their
// prefix in front of it ("gestor de credenciales del sistema: ...").
struct CredentialError {
  std::string text;
};

// One secret per (target, user) pair.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, nullopt when there is none (or no service answers).
  virtual std::expected<std::optional<std::string>, CredentialError> read(std::string_view target,
                                                                          std::string_view user) = 0;
  // Creates or replaces the secret; fails when no service answers.
  virtual std::expected<void, CredentialError> write(std::string_view target, std::string_view user,
                                                     std::string_view secret) = 0;
  // Removes the secret; removing a missing one (or with no service) succeeds.
  virtual std::expected<void, CredentialError> remove(std::string_view target, std::string_view user) = 0;
  // Why no secret could be stored now (nothing answers for the store), or
  // nullopt when a write may go ahead. A store kept in memory always can.
  virtual std::optional<CredentialError> unavailable() { return std::nullopt; }
};

// The most a secret may hold, counted in UTF-16 code units (the limit of the
// most restrictive credential storage the program has to work with).
inline constexpr std::size_t kCredentialSecretMaxUtf16 = 1280;

// Why a secret cannot be stored (too long, not valid UTF-8, holds a NUL), or
// nullopt. Every store applies it before writing.
std::optional<CredentialError> credential_secret_check(std::string_view secret);

// The process's store: the Secret Service unless a test has put another in
// place; set_credential_store(nullptr) goes back to the Secret Service.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// Keeps secrets in memory only (unit tests).
std::shared_ptr<CredentialStore> make_memory_credential_store();
// The desktop's Secret Service through libsecret.
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace vq::platform
