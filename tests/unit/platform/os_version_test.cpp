/*
 * Checks how the text naming the operating system is built: a distribution name picked out of
 * os-release text, joined to a kernel text with "; " when neither is empty.
 */
#include "platform/os_version.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OsVersion, DistributionNameFromOsRelease) {
  struct Case {
    std::string text, name;
  };
  // PRETTY_NAME wins over NAME with VERSION_ID, but an empty one counts as missing. The byte FF is
  // not valid UTF-8, so it comes out as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"# comment\nNAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ ok\"\n", "Say \"hi\" \\ ok"},
      {"PRETTY_NAME=\"\"\nNAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"caf\xFF\"\r\n", "caf\xEF\xBF\xBD"},
      {"garbage without equals\n", ""},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(vq::platform::os_release_name(k.text), k.name) << k.text;
  EXPECT_EQ(vq::platform::os_version_join("Debian 12", "Linux 6.1"), "Debian 12; Linux 6.1");
  EXPECT_EQ(vq::platform::os_version_join("", "Linux 6.1"), "Linux 6.1");
  EXPECT_EQ(vq::platform::os_version_join("Debian 12", ""), "Debian 12");
  EXPECT_EQ(vq::platform::os_version_join("", ""), "");
  // This machine has a kernel at least.
  EXPECT_NE(vq::platform::os_version_read().find("Linux"), std::string::npos);
}

}  // namespace
