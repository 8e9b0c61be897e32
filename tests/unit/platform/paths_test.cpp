/*
 * Checks how the data folders follow from the environment: each case sets the variables for its
 * own scope, then compares the resolved path.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "scratch_home.hpp"

namespace {

using vq::test::ScopedEnv;

TEST(Paths, DataFolder) {
  const std::string id = "es.marlowquendisvar.velmoranquist";
  struct Case {
    std::optional<std::string> data_home, home;
    std::string folder;
  };
  // A relative path counts as unset in either variable: "relativo" falls back to HOME, and "casa"
  // as HOME leaves only the current folder.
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
    ScopedEnv env;
    env.set("XDG_DATA_HOME", k.data_home).set("HOME", k.home);
    EXPECT_EQ(vq::platform::data_dir_resolve().string(), k.folder)
        << k.data_home.value_or("(unset)") << " " << k.home.value_or("(unset)");
  }
}

TEST(Paths, FirstSystemDataFolder) {
  // Empty and relative entries are passed over, so "::/c" gives /c; a list that is empty or unset
  // gives /usr/local/share.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/a:/b", "/a"}, {"rel:/b", "/b"}, {"::/c", "/c"}, {"", "/usr/local/share"}, {std::nullopt, "/usr/local/share"}};
  for (const auto& [dirs, first] : cases) {
    ScopedEnv env;
    env.set("XDG_DATA_DIRS", dirs);
    EXPECT_EQ(vq::platform::xdg_first_data_dir().string(), first) << dirs.value_or("(unset)");
  }
}

}  // namespace
