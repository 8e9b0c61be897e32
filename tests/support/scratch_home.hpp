// The first rung of the test fixtures: a scratch home. The user folders of
// the program (data, state, the system data folder) point into a fresh
// scratch folder and secrets stay in memory, for the life of the object;
// the variables and the credential store are put back at its end.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials.hpp"
#include "test_support.hpp"

namespace vq::test {

// Environment variables changed for a scope: each keeps the value it had
// before its first change, and gets it back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or removes it for nullopt (or a null pointer).
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv& set(const std::string& name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ScratchHome {
 public:
  // XDG_DATA_HOME = <home>/data, XDG_STATE_HOME = <home>/state and
  // XDG_DATA_DIRS = <home>/system (made when something writes there), and a
  // memory credential store in place of the Secret Service.
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  std::filesystem::path data_home() const { return dir_ / "data"; }
  std::filesystem::path state_home() const { return dir_ / "state"; }
  std::filesystem::path system_data() const { return dir_ / "system"; }
  const std::shared_ptr<platform::CredentialStore>& credentials() const { return credentials_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<platform::CredentialStore> credentials_;
};

}  // namespace vq::test
