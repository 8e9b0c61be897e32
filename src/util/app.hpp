// The application handle that the start-up hook receives: the configured
// identifier and the registry of shared states that commands look up by type.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace vq::util {

inline constexpr std::string_view kAppIdentifier = "es.marlowquendisvar.velmoranquist";
inline constexpr std::string_view kAppName = "Velmoranquist";
inline constexpr std::string_view kAppVersion = VQ_VERSION;
// The system the program was built for, as app_info and the telemetry name it.
inline constexpr std::string_view kAppOs = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kAppArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kAppArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kAppArch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kAppArch = "arm";
#else
inline constexpr std::string_view kAppArch = "unknown";
#endif

// The text of the start-up failure that ends the process.
inline std::string setup_hook_failure_text(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

class AppHandle {
 public:
  explicit AppHandle(std::string identifier = std::string(kAppIdentifier)) : identifier_(std::move(identifier)) {}

  const std::string& identifier() const { return identifier_; }

  // Registers a shared state; a state of the same type stays as it was and
  // false is returned.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The registered state of this type, or nullptr.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::string identifier_;
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace vq::util
