// The task runtime and the per-envío turns together: work that a finished
// task owns (a reply channel, a turn) is let go after the task ran, and what
// that starts (the next holder of the turn) runs on the same runtime. A
// runtime that stops answering is left alive (never joined), so that a
// failing test reports instead of hanging.
#include "commands/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "commands/call.hpp"
#include "commands/dehu_accept.hpp"

namespace vq::commands {
namespace {

using namespace std::chrono_literals;

KeyedTurns::Post post_on(TaskRuntime* rt) {
  return [rt](std::move_only_function<void()> job) { rt->spawn(std::move(job)); };
}

TEST(Runtime, ATurnLetGoByAFinishedTaskPassesToTheWaitingCall) {
  auto* rt = new TaskRuntime(1);
  auto* turns = new KeyedTurns(post_on(rt));
  std::optional<KeyedTurns::Held> first;
  turns->acquire("N1", [&](KeyedTurns::Held h) { first = std::move(h); });
  std::promise<void> second, later;
  turns->acquire("N1", [&](KeyedTurns::Held) { second.set_value(); });

  // The task owns the first turn; it is let go when the worker destroys the task.
  rt->spawn([held = std::move(*first)] {});
  ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready) << "the turn never passed on";
  rt->spawn([&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready) << "the runtime stopped serving";
  delete rt;
  delete turns;
}

// Many calls on a small runtime, over a few keys: each takes its key's turn,
// runs a slow part that succeeds, is refused or runs out of time, replies
// from its continuation, and lets the turn go when that continuation (its
// last owner) is destroyed. Every call replies once with its own outcome, and
// no two calls of one key are ever inside at once.
TEST(Runtime, OverlappingCallsThatFailTimeOutAndHandTurnsOnAllReply) {
  constexpr int kCalls = 300;
  constexpr int kKeys = 4;
  enum class Outcome { Ok, Refused, TimedOut };
  const auto outcome_of = [](int i) { return static_cast<Outcome>(i % 3); };
  const auto expected_of = [&](int i) -> ReplyValue {
    switch (outcome_of(i)) {
      case Outcome::Ok:
        return "\"hecho " + std::to_string(i) + "\"";
      case Outcome::Refused:
        return std::unexpected("9001 rechazada " + std::to_string(i));
      case Outcome::TimedOut:
        break;
    }
    return std::unexpected("tiempo agotado " + std::to_string(i));
  };

  struct Board {
    std::mutex m;
    std::condition_variable cv;
    std::map<int, std::vector<ReplyValue>> replies;
    int replied = 0;
    std::map<std::string, int> inside;
    bool overlapped = false;
  };
  struct Run {
    KeyedTurns::Held turn;
    Reply reply;
  };
  auto board = std::make_shared<Board>();
  auto* rt = new TaskRuntime(2);
  auto* turns = new KeyedTurns(post_on(rt));

  // Started from a thread of its own: a runtime that locks up blocks it.
  std::thread caller([turns, rt, board, outcome_of] {
    for (int i = 0; i < kCalls; ++i) {
      auto run = std::make_shared<Run>();
      run->reply = Reply([board, i](ReplyValue v) {
        std::lock_guard lock(board->m);
        board->replies[i].push_back(std::move(v));
        ++board->replied;
        board->cv.notify_all();
      });
      const std::string key = "N-" + std::to_string(i % kKeys);
      rt->spawn([turns, rt, board, run = std::move(run), key, i, outcome = outcome_of(i)]() mutable {
        turns->acquire(key, [rt, board, run = std::move(run), key, i, outcome](KeyedTurns::Held held) mutable {
          run->turn = std::move(held);
          {
            std::lock_guard lock(board->m);
            if (board->inside[key]++ > 0) board->overlapped = true;
          }
          rt->spawn_blocking<std::expected<std::string, std::string>>(
              [i, outcome]() -> std::expected<std::string, std::string> {
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
                if (outcome == Outcome::Refused) return std::unexpected("9001 rechazada " + std::to_string(i));
                if (outcome == Outcome::TimedOut) return std::unexpected("tiempo agotado " + std::to_string(i));
                return "hecho " + std::to_string(i);
              },
              [board, run = std::move(run),
               key](std::expected<std::expected<std::string, std::string>, JoinError> done) {
                {
                  std::lock_guard lock(board->m);
                  --board->inside[key];
                }
                if (!done) return run->reply.failure(done.error().display());
                if (!*done) return run->reply.failure(std::move(done->error()));
                run->reply.success(Json(**done));
              });
        });
      });
    }
  });

  std::unique_lock lock(board->m);
  const bool all = board->cv.wait_for(lock, 30s, [&] { return board->replied >= kCalls; });
  if (!all) caller.detach();
  ASSERT_TRUE(all) << board->replied << " of " << kCalls << " calls replied";
  caller.join();
  EXPECT_FALSE(board->overlapped);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(board->replies[i].size(), 1u) << "call " << i;
    EXPECT_EQ(board->replies[i].front(), expected_of(i)) << "call " << i;
  }
  lock.unlock();
  // The runtime still serves, and every turn was let go.
  std::promise<void> later;
  rt->spawn([&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  // The last turn goes with the last continuation, just after its reply.
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "N-" + std::to_string(k);
    for (int wait = 0; wait < 1000 && turns->held(key); ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(turns->held(key)) << key;
  }
  delete rt;
  delete turns;
}

}  // namespace
}  // namespace vq::commands
