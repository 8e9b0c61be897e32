// Serving a command as its table row says (command_serve, the channel's
// way): an Inline command's body never runs on the calling thread, so a quick
// command answers while a long one still waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "command_call.hpp"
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

  // The database's connection of the writes is taken by someone else until
  // the test lets it go (or ten seconds pass, so that a body run on this
  // thread cannot hang the test).
  std::promise<void> let_go, taken;
  std::thread holder([&] {
    database->with([&](db::Connection&) {
      taken.set_value();
      (void)let_go.get_future().wait_for(10s);
      return 0;
    });
  });
  taken.get_future().wait();

  const Json save = {{"nif", "12345678Z"}, {"nombre", "Ana"}, {"entidad", false}, {"enabled", true}};
  auto slow = test::start_command(app, "dehu_client_save", save, test::Via::Serve);  // waits on a pool thread
  const auto quick = test::call_command(app, "app_info", Json::object(), test::Via::Serve, 10s);
  EXPECT_TRUE(quick.value) << quick.value.error();
  EXPECT_NE(quick.thread, std::this_thread::get_id());
  EXPECT_FALSE(slow.ready());  // app_info answered first
  let_go.set_value();
  holder.join();
  const auto listed = slow.wait(10s);
  EXPECT_TRUE(listed.value) << listed.value.error();
  EXPECT_NE(listed.thread, std::this_thread::get_id());

  // A name nobody serves is left to the shell, its reply untouched.
  CommandCall unknown{"no_such", Json::object(), app, Reply()};
  EXPECT_FALSE(command_serve(unknown));
}

}  // namespace
}  // namespace vq::commands
