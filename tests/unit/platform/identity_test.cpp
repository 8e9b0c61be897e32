// The user identity text, from the environment and the host name.
#include "platform/identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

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
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      const auto it = values.find(name);
      set(name, it == values.end() ? std::nullopt : it->second);
    }
  }
  ~IdentityEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  Values saved_;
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
