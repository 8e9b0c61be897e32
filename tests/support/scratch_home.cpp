/*
 * Replaces process-wide state for a scope: ScopedEnv records old values as variables change, and
 * ScratchHome uses it together with a memory credential store.
 */
#include "scratch_home.hpp"

#include <algorithm>
#include <cstdlib>

namespace vq::test {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change is recorded: an unset variable set to "a" and then "b" is saved as
  // nullopt, so the destructor removes it.
  if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  put(name, value);
  return *this;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const char* value) {
  return set(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScratchHome::ScratchHome() : credentials_(platform::make_memory_credential_store()) {
  env_.set("XDG_DATA_HOME", data_home().string())
      .set("XDG_STATE_HOME", state_home().string())
      .set("XDG_DATA_DIRS", system_data().string());
  platform::set_credential_store(credentials_);
}

// The members go after this body, in reverse order: the variables are restored before the scratch
// folder they point into is deleted.
ScratchHome::~ScratchHome() { platform::set_credential_store(nullptr); }

}  // namespace vq::test
