#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// Sets or unsets an environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, DataFolder) {
  const std::string id = "es.marlowquendisvar.velmoranquist";
  struct Case {
    std::optional<std::string> data_home, home;
    std::string folder;
  };
  const Case cases[] = {
      {"/datos", "/casa", "/datos/" + id},
      {"", "/casa", "/casa/.local/share/" + id},
      {std::nullopt, "/casa", "/casa/.local/share/" + id},
      {"relativo", "/casa", "/casa/.local/share/" + id},
      {std::nullopt, std::nullopt, "./" + id},
      {"", "", "./" + id},
      {std::nullopt, "casa", "./" + id},
  };
  for (const auto& k : cases) {
    EnvVar a("XDG_DATA_HOME", k.data_home);
    EnvVar b("HOME", k.home);
    EXPECT_EQ(vq::platform::data_dir_resolve().string(), k.folder)
        << k.data_home.value_or("(unset)") << " " << k.home.value_or("(unset)");
  }
}

TEST(Paths, FirstSystemDataFolder) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/a:/b", "/a"}, {"rel:/b", "/b"}, {"::/c", "/c"}, {"", "/usr/local/share"}, {std::nullopt, "/usr/local/share"}};
  for (const auto& [dirs, first] : cases) {
    EnvVar d("XDG_DATA_DIRS", dirs);
    EXPECT_EQ(vq::platform::xdg_first_data_dir().string(), first) << dirs.value_or("(unset)");
  }
}

}  // namespace
