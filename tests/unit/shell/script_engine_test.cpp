// The script engine's settings of the web processes: the names are options of
// the engine installed here (an unknown name is ignored in silence, so a
// renamed option would drop its setting without a word), and the programs the
// window launches do not inherit them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/process.hpp"
#include "shell/renderer.hpp"
#include "test_support.hpp"

#ifdef VQ_TEST_JSC_OPTIONS
#include <jsc/jsc.h>
#endif

namespace vq::shell {
namespace {

// The settings as they are when the program starts: none set by the caller.
class ScriptEngineSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& o : kScriptEngineOptions) {
      const char* old = std::getenv(o.variable);
      saved_.emplace_back(o.variable, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(o.variable);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string engine_name(const char* variable) {
  const std::string v(variable);
  EXPECT_TRUE(v.starts_with("JSC_")) << v;
  return v.substr(4);
}

#ifdef VQ_TEST_JSC_OPTIONS
// The engine's value of a whole-number option, as text.
template <class T>
std::string option_text(gboolean (*get)(const char*, T*), const std::string& name) {
  T v{};
  if (!get(name.c_str(), &v)) return "(not read)";
  return std::to_string(v);
}

// Each name is an option of the installed engine, which reads the value the
// program sets as that value (options are read once, at the engine's first
// use in the process: the settings are made before it).
TEST_F(ScriptEngineSettings, AreOptionsOfTheInstalledEngineAndTakeTheirValues) {
  choose_script_engine_thresholds();
  std::map<std::string, JSCOptionType> listed;
  jsc_options_foreach(
      [](const char* name, JSCOptionType type, const char*, gpointer data) -> gboolean {
        static_cast<std::map<std::string, JSCOptionType>*>(data)->emplace(name, type);
        return FALSE;
      },
      &listed);
  ASSERT_GT(listed.size(), 100u) << "the engine lists its options";
  for (const auto& o : kScriptEngineOptions) {
    const std::string name = engine_name(o.variable);
    const auto it = listed.find(name);
    ASSERT_NE(it, listed.end()) << name << " is no option of the installed engine";
    switch (it->second) {
      case JSC_OPTION_INT:
        EXPECT_EQ(option_text<gint>(&jsc_options_get_int, name), o.value) << name;
        break;
      case JSC_OPTION_UINT:
        EXPECT_EQ(option_text<guint>(&jsc_options_get_uint, name), o.value) << name;
        break;
      case JSC_OPTION_SIZE:
        EXPECT_EQ(option_text<gsize>(&jsc_options_get_size, name), o.value) << name;
        break;
      case JSC_OPTION_DOUBLE: {
        gdouble v = 0;
        EXPECT_TRUE(jsc_options_get_double(name.c_str(), &v)) << name;
        EXPECT_DOUBLE_EQ(v, std::stod(o.value)) << name;
        break;
      }
      default:
        ADD_FAILURE() << name << ": an option of a kind the settings never use (" << it->second << ")";
    }
  }
}
#endif

// A restart's new instance gets the caller's environment, not what this
// process set for its web processes: it makes its own settings (those of its
// version).
TEST_F(ScriptEngineSettings, StayOutOfARestartsNewInstance) {
  choose_script_engine_thresholds();
  ASSERT_STREQ(std::getenv(kScriptEngineOptions[0].variable), kScriptEngineOptions[0].value);

  test::TempDir dir;
  const std::filesystem::path seen = dir / "environment", done = dir / "done";
  const std::filesystem::path program = dir / "instance";
  test::write_file(program,
                   "#!/bin/sh\nenv > '" + seen.string() + "'\nmv '" + seen.string() + "' '" + done.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  ASSERT_TRUE(start_detached(program).has_value());
  for (int i = 0; i < 1000 && !std::filesystem::exists(done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string env = test::read_file(done);
  EXPECT_NE(("\n" + env).find("\nHOME=" + std::string(std::getenv("HOME")) + "\n"), std::string::npos) << env;
  for (const auto& o : kScriptEngineOptions) {
    EXPECT_EQ(env.find(std::string(o.variable) + "="), std::string::npos) << o.variable << " inherited:\n" << env;
  }
}

}  // namespace
}  // namespace vq::shell
