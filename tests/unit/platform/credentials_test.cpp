/*
 * Holds the credential stores to one contract: what is written reads back, entries are separate by
 * target and user, refused secrets change nothing, and removing an absent entry succeeds. The same
 * helper runs against the in-memory store and the Secret Service one, the latter also checked
 * through secret-tool. The keyring tests skip unless the environment announces a test keyring. The
 * case with no service runs in a forked child, which changes its own bus address and sends its
 * results back through a pipe as one line of text.
 */
#include "platform/credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "test_support.hpp"
#include "util/bytes.hpp"

namespace {

using vq::platform::CredentialStore;
using vq::test::run_command;

// Only the scratch keyring that scripts/test-session starts is written to,
// never the keyring of a desktop session the tests happen to run in.
bool secret_service_answers() {
  // Without the variable the callers skip, and no keyring is contacted.
  if (!std::getenv("VQ_TEST_KEYRING")) return false;
  // secret-tool (libsecret's own command-line tool) is the independent check.
  const auto r = run_command({"secret-tool", "search", "velmoranquist-probe", "none"});
  // The answer is judged by an empty error stream, not by the exit code, as the probe searches for
  // an entry that need not exist. If the variable is set but the keyring is silent, this
  // expectation fails the test, so the skip that follows cannot hide it.
  EXPECT_TRUE(r.err.empty()) << "the test keyring does not answer: " << r.err;
  return r.err.empty();
}

// Runs the same contract against each store.
void check_contract(CredentialStore& store, const std::string& target) {
  // Returns void because the ASSERT macros need it; a failed one leaves this helper, not the
  // calling test.
  const std::string user = "usuario";
  // Removing first clears the entry and also shows that removal succeeds when there is nothing to
  // remove.
  ASSERT_TRUE(store.remove(target, user));
  auto none = store.read(target, user);
  // The result has two layers: the outer one says whether the store could be asked, the inner one
  // whether it holds an entry. A missing entry is a success with nothing inside.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Lengths are counted in UTF-16 units. The last secret is 1282 bytes of UTF-8 but exactly 1280
  // units, so a limit measured in bytes would wrongly refuse it.
  const std::string secrets[] = {"contraseña-ñ €", std::string(1, 'x'), std::string(1280, 'a'),
                                 "\xF0\x9F\x94\x91" + std::string(1278, 'b')};  // 2 + 1278 = 1280 units
  for (const auto& s : secrets) {
    // Each round writes over the previous secret under the same target and user, so replacing is
    // tested along with storing.
    ASSERT_TRUE(store.write(target, user, s)) << s.size();
    auto back = store.read(target, user);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, s);
  }
  // Other users and targets are separate entries.
  ASSERT_TRUE(store.write(target, "otro", "segundo"));
  EXPECT_EQ(**store.read(target, user), secrets[3]);
  // The longer target begins with the stored one, which would expose a lookup by prefix.
  EXPECT_FALSE(store.read(target + ".x", user)->has_value());

  // Refused secrets leave the stored one alone.
  struct Bad {
    std::string secret;
    std::string error;
  };
  // The first two rows are one unit over the limit: 1281 letters, and 2 + 1279 = 1281 units in a
  // text of 1280 characters. The byte 0xFF cannot occur in UTF-8, and the last row needs its
  // explicit length of 10 to carry the NUL and what follows it.
  const Bad bad[] = {
      {std::string(1281, 'a'), "Attribute 'password encoded as UTF-16' is longer than platform limit of 1280 chars"},
      {"\xF0\x9F\x94\x91" + std::string(1279, 'b'),
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 1280 chars"},
      {"no\xFFutf8", "Platform secure storage failure: the secret is not valid text"},
      {std::string("nul\0dentro", 10), "Platform secure storage failure: the secret is not valid text"},
  };
  for (const auto& b : bad) {
    auto w = store.write(target, user, b.secret);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, b.error);
    // Read back after each refusal, so a store that deleted the old entry before checking the new
    // secret would be caught.
    EXPECT_EQ(**store.read(target, user), secrets[3]);
  }

  ASSERT_TRUE(store.remove(target, user));
  EXPECT_FALSE(store.read(target, user)->has_value());
  EXPECT_EQ(**store.read(target, "otro"), "segundo");
  ASSERT_TRUE(store.remove(target, user));  // removing again succeeds
  // The last entry goes too, so that a real keyring keeps nothing from the test.
  ASSERT_TRUE(store.remove(target, "otro"));
}

TEST(credentials, MemoryStoreContract) {
  auto store = vq::platform::make_memory_credential_store();
  check_contract(*store, "es.test.memory");
}

TEST(credentials, SecretServiceContract) {
  if (!secret_service_answers()) GTEST_SKIP() << "no test keyring (run inside scripts/test-session)";
  auto store = vq::platform::make_secret_service_store();
  // The keyring can outlive one run, so a random suffix keeps entries left by an interrupted run
  // from being met again. The memory store above is new each time and can use a fixed name.
  check_contract(*store, "es.test.contract." + vq::util::random_hex(4));
}

TEST(credentials, SecretServiceItemsAreSeenByOtherClients) {
  if (!secret_service_answers()) GTEST_SKIP() << "no test keyring (run inside scripts/test-session)";
  auto store = vq::platform::make_secret_service_store();
  const std::string target = "es.test.shared." + vq::util::random_hex(4);
  ASSERT_TRUE(store->write(target, "ana", "clave de Ana"));
  // Looks the entry up by the attributes target and user. This fixes how the store labels its
  // items, not just that it can find them itself.
  auto r = run_command({"secret-tool", "lookup", "target", target, "user", "ana"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "clave de Ana");

  // Written by another client with the same attributes: found by the store.
  r = run_command({"secret-tool", "store", "--label=prueba", "xdg:schema",
                   "es.marlowquendisvar.velmoranquist.Credential", "target", target, "user", "luis"},
                  "clave de Luis");
  // Checked before reading: had secret-tool failed to store the item, the read below would
  // dereference an empty result.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(**store->read(target, "luis"), "clave de Luis");

  ASSERT_TRUE(store->remove(target, "ana"));
  r = run_command({"secret-tool", "lookup", "target", target, "user", "ana"});
  EXPECT_NE(r.exit_code, 0);
  ASSERT_TRUE(store->remove(target, "luis"));
}

TEST(credentials, StoresThatCanKeepASecretSayNothingIsMissing) {
  // Placed before the skip so that the memory store is checked on machines without a keyring as
  // well.
  EXPECT_FALSE(vq::platform::make_memory_credential_store()->unavailable().has_value());
  if (!secret_service_answers()) GTEST_SKIP() << "no test keyring (run inside scripts/test-session)";
  auto why = vq::platform::make_secret_service_store()->unavailable();
  EXPECT_FALSE(why) << why->text;
}

TEST(credentials, ProcessStoreCanBeReplaced) {
  auto memory = vq::platform::make_memory_credential_store();
  vq::platform::set_credential_store(memory);
  EXPECT_EQ(vq::platform::credential_store(), memory);
  // Null drops the replacement and brings back a default store. It also undoes the process-wide
  // change, so later tests do not find the memory store in place.
  vq::platform::set_credential_store(nullptr);
  auto fallback = vq::platform::credential_store();
  ASSERT_NE(fallback, nullptr);
  EXPECT_NE(fallback, memory);
}

// ----- no Secret Service at all: a child process with its own session bus.

// Runs the store's three operations in a child whose session bus is `address`,
// and returns what it saw as one line.
std::string outcome_on_bus(const std::string& address) {
  int fds[2];
  // This text cannot equal the expected line, so a failed pipe fails the comparison.
  if (pipe(fds) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Set before the store exists, and in the child alone: the parent's environment and any bus
    // connection it has stay as they were.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto store = vq::platform::make_secret_service_store();
    std::string out;
    auto rd = store->read("es.test.none", "u");
    out += rd ? (rd->has_value() ? "read:found" : "read:none") : "read:error " + rd.error().text;
    auto rm = store->remove("es.test.none", "u");
    out += rm ? " remove:ok" : " remove:error " + rm.error().text;
    auto wr = store->write("es.test.none", "u", "secreto");
    // 41 characters is the length of "Couldn't access platform secure storage: " with its final
    // space. The system's own detail after it varies and is cut off; the kept space is why the
    // expected line has two spaces before "unavailable".
    out += wr ? " write:ok" : " write:error " + wr.error().text.substr(0, 41);
    // Asked before a write, the store gives the same reason.
    auto why = store->unavailable();
    const bool same = why && !wr && why->text.substr(0, 41) == wr.error().text.substr(0, 41);
    out += why ? (same ? " unavailable:same" : " unavailable:other") : " unavailable:none";
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without running the exit handlers and destructors copied from the test process.
    _exit(0);
  }
  // The parent must close its own writing end, or the read loop below would never see the end of
  // the pipe.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child. Its status is not needed: a child that died early leaves a short or empty
  // line, which does not match.
  waitpid(pid, &status, 0);
  return out;
}

TEST(credentials, NoSecretServiceReadsNothingRemovesAndRefusesWrites) {
  const std::string expected =
      "read:none remove:ok write:error Couldn't access platform secure storage:  unavailable:same";

  // No bus at all.
  EXPECT_EQ(outcome_on_bus("unix:path=/nonexistent/velmoranquist-bus"), expected);

  // A session bus on which nothing provides or can start the Secret Service.
  vq::test::TempDir dir;
  const auto config = dir / "session.conf";
  // The configuration names no service directories, so the bus has nothing it could start on
  // demand to answer for the Secret Service.
  vq::test::write_file(config,
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=" +
                           dir.path().string() +
                           "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t daemon = fork();
  if (daemon == 0) {
    close(fds[0]);
    // The daemon inherits the pipe through exec and writes the address it chose to that descriptor
    // number, since the configuration gives just a directory to listen in.
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    const std::string cfg = "--config-file=" + config.string();
    execlp("dbus-daemon", "dbus-daemon", cfg.c_str(), print.c_str(), "--nofork", "--nopidfile", nullptr);
    _exit(127);
  }
  // With this end closed, a daemon that fails to start ends the read loop with an empty address,
  // which the assertion below reports, instead of blocking it. The loop stops at the newline and
  // does not wait for a running daemon to close its end.
  close(fds[1]);
  std::string address;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  close(fds[0]);
  ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
  EXPECT_EQ(outcome_on_bus(address), expected);
  // With --nofork the process from fork is the daemon itself, so this pid is the one to stop and
  // reap.
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
}

}  // namespace
