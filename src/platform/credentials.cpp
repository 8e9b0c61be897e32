/*
 * Holds the process-wide choice of credential store, a store that lives in memory, and the check a
 * secret must pass before it is written. The shared store is created on first use under a mutex,
 * and callers receive a shared_ptr, so replacing it does not pull it from under someone still
 * using it.
 */
#include "platform/credentials.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "util/bytes.hpp"
#include "util/text.hpp"

namespace vq::platform {

namespace {

// One mutex guards the map, and a secret's bytes are overwritten before they are replaced, erased
// or destroyed.
class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore() = default;
  ~MemoryCredentialStore() override {
    for (auto& [key, secret] : secrets_) util::secure_zero(secret);
  }
  MemoryCredentialStore(const MemoryCredentialStore&) = delete;
  MemoryCredentialStore& operator=(const MemoryCredentialStore&) = delete;

  std::expected<std::optional<std::string>, CredentialError> read(std::string_view target,
                                                                  std::string_view user) override {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(Key(target, user));
    if (it == secrets_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  std::expected<void, CredentialError> write(std::string_view target, std::string_view user,
                                             std::string_view secret) override {
    if (auto e = credential_secret_check(secret)) return std::unexpected(std::move(*e));
    std::lock_guard lock(mutex_);
    auto& slot = secrets_[Key(target, user)];
    // Wiped before assign, which may move to a larger buffer and free the old one with the
    // previous secret still in it.
    util::secure_zero(slot);
    slot.assign(secret);
    return {};
  }

  std::expected<void, CredentialError> remove(std::string_view target, std::string_view user) override {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(Key(target, user));
    if (it != secrets_.end()) {
      util::secure_zero(it->second);
      secrets_.erase(it);
    }
    return {};
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex mutex_;
  std::map<Key, std::string> secrets_;
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::optional<CredentialError> credential_secret_check(std::string_view secret) {
  std::size_t utf16_units = 0;
  std::size_t pos = 0;
  while (pos < secret.size()) {
    const char32_t cp = util::utf8_next(secret, pos);
    // Characters above 0xFFFF take two units in UTF-16: 640 of them make exactly 1280 and pass,
    // 641 make 1282 and are refused.
    utf16_units += cp > 0xFFFF ? 2 : 1;
  }
  // Length is tested first, so a text that is both too long and invalid gets the length message.
  if (utf16_units > kCredentialSecretMaxUtf16) {
    return CredentialError{"Attribute 'password encoded as UTF-16' is longer than platform limit of " +
                           std::to_string(kCredentialSecretMaxUtf16) + " chars"};
  }
  if (!util::utf8_valid(secret) || secret.find('\0') != std::string_view::npos) {
    return CredentialError{"Platform secure storage failure: the secret is not valid text"};
  }
  return std::nullopt;
}

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(g_store_mutex);
  // Creating it under the lock gives simultaneous first callers the same store.
  if (!g_store) g_store = make_secret_service_store();
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryCredentialStore>(); }

}  // namespace vq::platform
