// The window tests' service override: only a file of this user that nobody
// else may write, holding a JSON object, points the program at other servers.
#include "startup/test_services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "dehu/config.hpp"
#include "scratch_home.hpp"
#include "telemetry/config.hpp"
#include "util/app.hpp"

namespace {

using vq::test::ScopedEnv;
using vq::test::TempDir;

// The mode is what the file ends up with, whatever the umask.
struct Written {
  std::string text;
  mode_t mode;
};

std::filesystem::path write(const TempDir& dir, const Written& w) {
  const auto file = dir / "services.json";
  // The temporary stream closes at the end of this statement, so the text is written before the
  // mode changes. The explicit chmod matters because the umask applies at creation: with 022, a
  // requested 0620 would become 0600 and the group case would test nothing.
  std::ofstream(file) << w.text;
  ::chmod(file.c_str(), w.mode);
  return file;
}

TEST(TestServices, AFitFileRegistersTheGivenServersAndKeepsTheBuildsForTheRest) {
  if (!vq::startup::test_services_honoured()) GTEST_SKIP() << "a build without VQ_TEST_HOOKS";
  TempDir dir;
  const auto file = write(dir, {R"({"dehu_base": "https://127.0.0.1:4431", "dehu_ca_file": "/ca/dehu.pem",
                                    "dehu_timeout_ms": 5000, "telemetry_base": "https://127.0.0.1:4432",
                                    "telemetry_ca_file": "/ca/telemetry.pem"})",
                                0600});
  // Declared before the handle, so the variable stays set while the override is read.
  ScopedEnv env;
  env.set("VQ_TEST_SERVICES", file.string());
  vq::util::AppHandle app;
  vq::startup::apply_test_services(app);

  const auto dehu = app.state<vq::dehu::DehuClient>();
  ASSERT_NE(dehu, nullptr);
  EXPECT_EQ(dehu->config.ws_base, "https://127.0.0.1:4431");
  EXPECT_EQ(dehu->config.ca_file, "/ca/dehu.pem");
  EXPECT_EQ(dehu->config.timeout, std::chrono::milliseconds(5000));
  // The file names neither of these two settings, so they must equal the defaults.
  EXPECT_EQ(dehu->config.soap_action_base, vq::dehu::dehu_config_default().soap_action_base);
  EXPECT_EQ(dehu->config.ns_base, vq::dehu::dehu_config_default().ns_base);
  const auto telemetry = app.state<vq::telemetry::TelemetryConfig>();
  ASSERT_NE(telemetry, nullptr);
  EXPECT_EQ(telemetry->base, "https://127.0.0.1:4432");
  EXPECT_EQ(telemetry->ca_file, "/ca/telemetry.pem");
}

// There is no skip here, unlike above, because the expected outcome is that nothing gets
// registered.
TEST(TestServices, AnythingElseChangesNothing) {
  // Each row is wrong in one way. The first two hold a usable object but add write permission for
  // the group (0620) or for others (0602); the last two have mode 0600 and unusable content.
  const struct {
    const char* what;
    Written file;
  } cases[] = {
      {"writable by the group", {R"({"dehu_base": "https://127.0.0.1:1"})", 0620}},
      {"writable by others", {R"({"dehu_base": "https://127.0.0.1:1"})", 0602}},
      {"not JSON", {"dehu_base = https://127.0.0.1:1", 0600}},
      {"not an object", {R"(["https://127.0.0.1:1"])", 0600}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv env;
    env.set("VQ_TEST_SERVICES", write(dir, c.file).string());
    vq::util::AppHandle app;
    vq::startup::apply_test_services(app);
    EXPECT_EQ(app.state<vq::dehu::DehuClient>(), nullptr) << c.what;
    EXPECT_EQ(app.state<vq::telemetry::TelemetryConfig>(), nullptr) << c.what;
  }
  // No variable, or one naming a folder or nothing.
  TempDir dir;
  // The cast gives the list a single element type, as a bare nullptr would not deduce together
  // with the strings. A null value stands for the unset variable.
  for (const char* value : {static_cast<const char*>(nullptr), "", dir.path().c_str(), "/no/such/file.json"}) {
    ScopedEnv env;
    env.set("VQ_TEST_SERVICES", value);
    vq::util::AppHandle app;
    vq::startup::apply_test_services(app);
    EXPECT_EQ(app.state<vq::dehu::DehuClient>(), nullptr) << (value ? value : "(unset)");
  }
}

}  // namespace
