// Serving a command as its table row says (command_serve, the channel's
// way): an Inline command's body never runs on the calling thread, so a quick
// command answers while a long one still waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/dispatch.hpp"
#include "db_fixture.hpp"
#include "vault/state.hpp"

namespace vq::commands {
namespace {

using namespace std::chrono_literals;

class Serve : public test::DbTest {};

TEST_F(Serve, AQuickCommandAnswersWhileALongOneWaitsAndTheCallerNeverWaits) {
  auto app = std::make_shared<util::AppHandle>();
  app->manage(database);
  app->manage(std::make_shared<vault::VaultState>());

  // The database is taken by someone else until the test lets it go (or ten
  // seconds pass, so that a body run on this thread cannot hang the test).
  std::promise<void> let_go, taken;
  std::thread holder([&] {
    database->with([&](db::Connection&) {
      taken.set_value();
      (void)let_go.get_future().wait_for(10s);
      return 0;
    });
  });
  taken.get_future().wait();

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  const auto serve = [&](std::string name) {
    CommandCall call{name, Json::object(), app, Reply([&, name](ReplyValue v) {
                       std::lock_guard lock(m);
                       order.push_back(name + (v ? "" : " " + v.error()));
                       cv.notify_all();
                     })};
    ASSERT_TRUE(command_serve(call));
  };
  serve("certificates_list");  // waits for the database on a thread of the pool
  serve("app_info");
  std::vector<std::string> first;
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return !order.empty(); });
    first = order;
  }
  let_go.set_value();
  holder.join();
  EXPECT_EQ(first, (std::vector<std::string>{"app_info"}));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"app_info", "certificates_list"}));

  // A name nobody serves is left to the shell, its reply untouched.
  CommandCall unknown{"no_such", Json::object(), app, Reply()};
  EXPECT_FALSE(command_serve(unknown));
}

}  // namespace
}  // namespace vq::commands
