// The user identity text, from the environment and the host name.
#include "platform/identity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "scratch_home.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

using vq::platform::current_user_identity;
using vq::platform::host_from_program;

namespace {

// Sets the four identity variables for one scope and puts back what was there.
class IdentityEnv {
 public:
  using Values = std::map<std::string, std::optional<std::string>>;
  explicit IdentityEnv(const Values& values) {
    for (const char* name : {"USER", "USERNAME", "HOSTNAME", "COMPUTERNAME"}) {
      const auto it = values.find(name);
      env_.set(name, it == values.end() ? std::nullopt : it->second);
    }
  }

 private:
  vq::test::ScopedEnv env_;
};

std::string system_hostname() {
  const auto r = vq::test::run_command({"hostname"});
  return std::string(vq::util::trim_white_space(r.out));
}

TEST(Identity, SourcesInOrder) {
  using O = std::optional<std::string>;
  const std::string host = system_hostname();
  ASSERT_FALSE(host.empty());
  struct Case {
    IdentityEnv::Values env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"USER", "ana"}, {"USERNAME", "luis"}, {"HOSTNAME", "pc1"}, {"COMPUTERNAME", "pc2"}}, "ana@pc1"},
      {{{"USERNAME", "luis"}, {"COMPUTERNAME", "pc2"}}, "luis@pc2"},
      {{{"USER", ""}, {"USERNAME", "luis"}, {"HOSTNAME", "pc1"}}, "@pc1"},  // empty USER stays empty
      {{{"HOSTNAME", ""}, {"COMPUTERNAME", "pc2"}}, "?@?"},                 // empty HOSTNAME: "?"
      {{{"USER", " ana "}, {"HOSTNAME", " pc1 "}}, " ana @ pc1 "},          // variables untrimmed
      {{{"USER", "\xFF"}, {"USERNAME", "luis"}, {"HOSTNAME", "\xC3"}, {"COMPUTERNAME", "pc2"}}, "luis@pc2"},
      {{{"USER", "jos\xC3\xA9"}}, "jos\xC3\xA9@" + host},  // the system host name
      {{}, "?@" + host},
  };
  for (const auto& c : cases) {
    IdentityEnv env(c.env);
    EXPECT_EQ(current_user_identity(), c.want);
  }
  (void)O{};
}

TEST(Identity, HostFromProgram) {
  EXPECT_EQ(host_from_program("hostname"), system_hostname());
  EXPECT_EQ(host_from_program("true"), "?");                           // prints nothing
  EXPECT_EQ(host_from_program("velmoranquist-no-such-program"), "?");  // cannot start
  EXPECT_EQ(host_from_program("false"), "?");
}

}  // namespace
