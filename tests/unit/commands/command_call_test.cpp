// The tests' way of calling a command (command_call.hpp): a reply that does
// not come in time and a name nobody serves fail the test instead of hanging
// it, and a reply that comes after the wait gave up lands safely.
#include "command_call.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db_fixture.hpp"
#include "vault/state.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

const json::Json kClientSave = {{"nif", "12345678Z"}, {"nombre", "Ana"}, {"entidad", false}, {"enabled", true}};

class CommandCallHelper : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    app->manage(database);
    app->manage(std::make_shared<vault::VaultState>());
  }
  std::shared_ptr<util::AppHandle> app = std::make_shared<util::AppHandle>();
};

TEST_F(CommandCallHelper, AReplyThatDoesNotComeInTimeFailsTheTestAndALateOneLandsSafely) {
  // The database's connection of the writes is held until the test lets it
  // go, so a client's save cannot answer before then.
  std::promise<void> let_go, taken;
  std::thread holder([&] {
    database->with([&](db::Connection&) {
      taken.set_value();
      (void)let_go.get_future().wait_for(10s);
      return 0;
    });
  });
  taken.get_future().wait();
  auto pending = test::start_command(app, "dehu_client_save", kClientSave, test::Via::Serve);
  test::CommandReply reply;
  EXPECT_NONFATAL_FAILURE(reply = pending.wait(50ms), "no reply to dehu_client_save within 50 ms");
  EXPECT_EQ(reply.value.error(), test::kNoReplyInTime);
  let_go.set_value();
  holder.join();
  // The late reply went to a state the channel shares, and can still be taken.
  const auto later = pending.wait(10s);
  EXPECT_TRUE(later.value) << later.value.error();
}

TEST_F(CommandCallHelper, ANameNobodyServesFailsTheTestWithTheShellsAnswer) {
  test::CommandReply reply;
  EXPECT_NONFATAL_FAILURE(reply = test::call_command(app, "no_such"), "no_such is not a command");
  EXPECT_EQ(reply.value.error(), "Command no_such not found");
}

TEST_F(CommandCallHelper, RepliesComeFromTheThreadTheWayOfCallingSays) {
  // By default as the program serves calls: an inline body on the pool.
  EXPECT_NE(test::call_command(app, "app_info").thread, std::this_thread::get_id());
  EXPECT_EQ(test::call_command(app, "app_info", json::Json::object(), test::Via::Dispatch).thread,
            std::this_thread::get_id());
}

}  // namespace
}  // namespace vq
