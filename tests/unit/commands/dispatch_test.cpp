/*
 * Follows a command from its name to its single reply. The dispatcher finds the name in a table or
 * leaves the call untouched; the decoders then turn the JSON arguments into typed values or into
 * exact error texts. A reply channel answers once, even when it is dropped, and the tests read its
 * answers through a shared list or a promise. The task runtime runs short tasks on its workers and
 * slow parts elsewhere, handing each result to a completion callback. The last test joins these
 * pieces in one spawned command.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "command_call.hpp"
#include "commands/app_info.hpp"
#include "commands/args.hpp"
#include "commands/runtime.hpp"
#include "vault/state.hpp"
#include "vault/transfer.hpp"

namespace vq::commands {
namespace {

// A reply channel whose answer the test can read.
struct Captured {
  // The list is shared with the channel's callback, which holds its own pointer, so an answer
  // given after the channel was moved or destroyed can still be read here.
  std::shared_ptr<std::vector<ReplyValue>> seen = std::make_shared<std::vector<ReplyValue>>();
  Reply reply() {
    return Reply([seen = seen](ReplyValue v) { seen->push_back(std::move(v)); });
  }
};

// Without an application the call can serve only commands and decoders that look up no shared
// state.
CommandCall call_of(std::string name, Json args, Reply reply, std::shared_ptr<util::AppHandle> app = nullptr) {
  return CommandCall{std::move(name), std::move(args), std::move(app), std::move(reply)};
}

// Names match exactly: another case, a space at either end or a missing last letter finds nothing.
// The list has to be checked while the call is alive, because dropping its open channel would
// itself add an answer.
TEST(Dispatch, UnknownNamesAreLeftToTheShellUntouched) {
  for (const char* name : {"App_info", "app_info ", " app_info", "APP_INFO", "", "certificates_lis"}) {
    Captured c;
    CommandCall call = call_of(name, Json::object(), c.reply());
    EXPECT_FALSE(command_dispatch(call)) << name;
    EXPECT_TRUE(call.reply.open()) << name;  // the shell still has to answer
    EXPECT_TRUE(c.seen->empty());
  }
  EXPECT_EQ(command_not_found_text("App_info"), "Command App_info not found");
}

// The command needs no application and ignores unknown arguments. Comparing the text and not the
// parsed JSON also fixes the order of the keys.
TEST(Dispatch, AppInfoRepliesItsThreeFixedValuesInOrder) {
  const auto info = test::call_command(nullptr, "app_info", Json{{"extra", 1}}, test::Via::Dispatch);
  EXPECT_EQ(info.thread, std::this_thread::get_id());  // inline: answered before the dispatch returned
  EXPECT_EQ(info.value.value(), R"({"version":")" VQ_VERSION R"(","os":"linux","arch":"x86_64"})");
}

TEST(Dispatch, EveryTableNameIsUniqueAndFound) {
  for (const auto& e : command_table()) {
    // Comparing addresses proves uniqueness: if two rows had the same name, the lookup could
    // return only one of them and the check of the other would fail.
    EXPECT_EQ(find_command(e.name), &e);
  }
}

// A required argument tells a missing key from a null, with a different text for each. An optional
// one takes both as no value, but still refuses a wrong type. A bad list element is reported under
// the name of the list.
TEST(Args, DecodingTexts) {
  const Json args = Json::parse(R"({"fingerprints":["AB","CD"],"force":null,"active":"true","path":"/x",
                                    "list":["a",3],"n":5,"carpeta":null,"extra":{}})");
  const CommandCall call = call_of("dehu_check", args, Reply());
  EXPECT_EQ(arg_text_list(call, "fingerprints").value(), (std::vector<std::string>{"AB", "CD"}));
  EXPECT_EQ(arg_bool(call, "missing").error(),
            "invalid args `missing` for command `dehu_check`: command dehu_check missing required key missing");
  EXPECT_EQ(arg_bool(call, "force").error(),
            "invalid args `force` for command `dehu_check`: invalid type: null, expected a boolean");
  EXPECT_EQ(arg_bool(call, "active").error(),
            "invalid args `active` for command `dehu_check`: invalid type: string, expected a boolean");
  EXPECT_EQ(arg_text(call, "n").error(),
            "invalid args `n` for command `dehu_check`: invalid type: integer, expected a string");
  EXPECT_EQ(arg_text_list(call, "list").error(),
            "invalid args `list` for command `dehu_check`: invalid type: integer, expected a string");
  EXPECT_EQ(arg_text(call, "path").value(), "/x");
  EXPECT_EQ(arg_optional_text(call, "carpeta").value(), std::nullopt);
  EXPECT_EQ(arg_optional_text(call, "absent").value(), std::nullopt);
  EXPECT_EQ(arg_optional_text(call, "path").value(), std::optional<std::string>("/x"));
  EXPECT_EQ(arg_optional_text(call, "n").error(),
            "invalid args `n` for command `dehu_check`: invalid type: integer, expected a string");
}

// An array payload is treated as an object without the key, while a bytes payload has a text of
// its own. Neither may crash the decoder.
TEST(Args, PayloadsThatAreNotObjects) {
  const CommandCall array_call = call_of("meta_set_dehu", Json::array({true}), Reply());
  EXPECT_EQ(arg_bool(array_call, "enabled").error(),
            "invalid args `enabled` for command `meta_set_dehu`: command meta_set_dehu missing required key enabled");
  CommandCall bytes_call{"meta_set_dehu", util::Bytes{1, 2}, nullptr, Reply()};
  EXPECT_EQ(arg_bool(bytes_call, "enabled").error(),
            "invalid args `enabled` for command `meta_set_dehu`: command meta_set_dehu expected a value for key "
            "enabled but the IPC call used a bytes payload");
}

TEST(Args, FingerprintsAndPathsCheckedWhileDecoding) {
  // 16 digits and 48 more make the 64 that a fingerprint needs.
  const std::string upper = "0123456789ABCDEF" + std::string(48, 'E');
  const std::string lower = "0123456789abcdef" + std::string(48, 'e');
  const std::string bad = std::string(vault::kBadFingerprintText);
  // Either case passes and is given back as sent; the stores upper-case it.
  for (const auto& good : {upper, lower, "aBcDeF0123456789" + std::string(48, '9')}) {
    const CommandCall call = call_of("x", Json{{"fingerprint", good}, {"fingerprints", {upper, good}}}, Reply());
    EXPECT_EQ(arg_fingerprint(call, "fingerprint").value(), good);
    EXPECT_EQ(arg_fingerprint_list(call, "fingerprints").value(), (std::vector<std::string>{upper, good}));
  }
  // Several of these have the right length of 64 bytes and fail on one byte alone: a letter past
  // F, a final NUL, a leading space, a two-byte UTF-8 letter. The last is 7,340,032 characters
  // long, which is why failures print the size and not the value.
  for (const std::string& odd :
       {std::string(), std::string("ab"), std::string("../../etc/shadow"), std::string(63, 'A'), std::string(65, 'A'),
        std::string(64, 'G'), upper.substr(0, 63) + std::string(1, '\0'), " " + upper.substr(1), upper + "\n",
        std::string("\xc3\x81") + upper.substr(2), std::string(7 << 20, 'x')}) {
    // The list holds one good fingerprint before the odd one: a single bad element refuses the
    // whole list.
    const CommandCall call = call_of("x", Json{{"fingerprint", odd}, {"fingerprints", {upper, odd}}}, Reply());
    EXPECT_EQ(arg_fingerprint(call, "fingerprint").error(), bad) << odd.size();
    EXPECT_EQ(arg_fingerprint_list(call, "fingerprints").error(), bad) << odd.size();
  }
  EXPECT_TRUE(fingerprints_checked({}));
  // A value of the wrong kind keeps the decoder's own text.
  const CommandCall wrong = call_of("x", Json{{"fingerprint", 5}, {"path", 5}}, Reply());
  EXPECT_EQ(arg_fingerprint(wrong, "fingerprint").error(),
            "invalid args `fingerprint` for command `x`: invalid type: integer, expected a string");
  EXPECT_EQ(arg_path(wrong, "path").error(),
            "invalid args `path` for command `x`: invalid type: integer, expected a string");

  // The lengths 23 and 5 are needed because a string built from a plain literal would end at the
  // first NUL. System calls end there too, so a path cut that way would name /tmp/out.certvault
  // instead of the .pdf that was sent.
  const CommandCall paths = call_of("x",
                                    Json{{"ok", "/tmp/out.certvault"},
                                         {"cut", std::string("/tmp/out.certvault\0.pdf", 23)},
                                         {"lead", std::string("\0/etc", 5)},
                                         {"none", nullptr},
                                         {"blank", ""}},
                                    Reply());
  EXPECT_EQ(arg_path(paths, "ok").value(), "/tmp/out.certvault");
  // An empty path passes the decoder as it is; only a NUL inside the text is refused here.
  EXPECT_EQ(arg_path(paths, "blank").value(), "");
  for (const char* key : {"cut", "lead"}) {
    EXPECT_EQ(arg_path(paths, key).error(), kPathNulText) << key;
    EXPECT_EQ(arg_optional_path(paths, key).error(), kPathNulText) << key;
  }
  EXPECT_EQ(arg_optional_path(paths, "none").value(), std::nullopt);
  EXPECT_EQ(arg_optional_path(paths, "absent").value(), std::nullopt);
  EXPECT_EQ(arg_optional_path(paths, "ok").value(), std::optional<std::string>("/tmp/out.certvault"));
}

// The state is found by its type; the name passed along serves only the error text. Before it is
// registered the call gets an error, not a null pointer.
TEST(Args, SharedStatesByType) {
  auto app = std::make_shared<util::AppHandle>();
  const CommandCall call = call_of("vault_probe", Json::object(), Reply(), app);
  EXPECT_EQ(state<vault::VaultState>(call, "state").error(),
            "state not managed for field `state` on command `vault_probe`. You must call `.manage()` before using "
            "this command");
  auto vault = std::make_shared<vault::VaultState>();
  app->manage(vault);
  EXPECT_EQ(state<vault::VaultState>(call, "state").value(), vault);  // the same state, never a copy
}

TEST(Reply, ExactlyOneAnswerAndNoCallerLeftWaiting) {
  Captured c;
  {
    // The first answer closes the channel, so neither the later failure nor the destructor adds
    // another.
    Reply r = c.reply();
    r.success(Json{{"a", 1}});
    r.failure("later");  // ignored
    EXPECT_FALSE(r.open());
  }
  { Reply dropped = c.reply(); }
  {
    // Overwriting a channel that is still open counts as dropping it, so its caller gets the
    // no-reply text at that moment, before the new channel answers.
    Reply a = c.reply();
    a = c.reply();  // the replaced channel answers before it goes
    a.failure("fallo");
  }
  // Four channels give four answers: the success, the dropped one, the replaced one and the last
  // failure.
  ASSERT_EQ(c.seen->size(), 4u);
  EXPECT_EQ(c.seen->at(0).value(), R"({"a":1})");
  EXPECT_EQ(c.seen->at(1).error(), kNoReplyText);
  EXPECT_EQ(c.seen->at(2).error(), kNoReplyText);
  EXPECT_EQ(c.seen->at(3).error(), "fallo");
}

// The tasks are spawned slowest first, at 300 ms, 50 ms and none. If a slow part held the only
// worker the order would be the spawning order; the reverse proves that it was free.
TEST(Runtime, RepliesArriveInFinishingOrderAndSlowPartsHoldNoWorker) {
  TaskRuntime rt(1);  // one worker: a blocked worker would serialise everything
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> all;
  int remaining = 3;
  // Callbacks can run on different threads, so the mutex guards both the list and the counter. The
  // promise is set after the last entry, so the test can read the list once the wait ends.
  auto done = [&](std::string what) {
    std::lock_guard lock(m);
    order.push_back(std::move(what));
    if (--remaining == 0) all.set_value();
  };
  rt.spawn([&] {
    rt.spawn_blocking<int>(
        [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return 1;
        },
        [&](std::expected<int, JoinError> r) { done("slow " + std::to_string(r.value())); });
  });
  rt.spawn([&] {
    rt.spawn_blocking<int>(
        [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return 2;
        },
        [&](std::expected<int, JoinError> r) { done("medium " + std::to_string(r.value())); });
  });
  rt.spawn([&] { done("inline"); });
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "medium 2", "slow 1"}));
}

// Slow parts that each block until all of them have started: none may wait
// behind another, also when threads of an earlier round sit idle or are just
// finishing theirs. Each runtime grows through rounds of one, two and three.
TEST(Runtime, EverySlowPartStartsWithoutWaitingForAnother) {
  // The mutex guards all four values. Each task holds the round by shared pointer, so it stays
  // alive until the last callback lets go of it.
  struct Round {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
    bool released = false;
  };
  // The fault looked for depends on timing, so the rounds are repeated on 50 runtimes, each
  // running 1 + 2 + 3 = 6 slow parts.
  for (int runtime = 0; runtime < 50; ++runtime) {
    TaskRuntime rt(1);
    for (int tasks = 1; tasks <= 3; ++tasks) {
      auto r = std::make_shared<Round>();
      for (int i = 0; i < tasks; ++i) {
        rt.spawn_blocking<int>(
            [r] {
              std::unique_lock lock(r->m);
              ++r->started;
              r->cv.notify_all();
              // Waiting gives up the mutex, which lets the other parts of the round enter and
              // count themselves.
              r->cv.wait(lock, [&] { return r->released; });
              return 0;
            },
            [r](std::expected<int, JoinError>) {
              std::lock_guard lock(r->m);
              ++r->finished;
              r->cv.notify_all();
            });
      }
      std::unique_lock lock(r->m);
      // Only a slow part left waiting behind a blocked one trips this bound.
      const bool all_started = r->cv.wait_for(lock, std::chrono::seconds(10), [&] { return r->started == tasks; });
      // The release comes before the assertion. A failed assertion leaves the test at once, and
      // parts still waiting would then never end.
      r->released = true;
      r->cv.notify_all();
      ASSERT_TRUE(all_started) << "runtime " << runtime << ": " << r->started << " of " << tasks << " started";
      // The next round starts as soon as the callbacks have counted, while their threads may still
      // be on the way back to idle.
      ASSERT_TRUE(r->cv.wait_for(lock, std::chrono::seconds(10), [&] { return r->finished == tasks; }));
    }
  }
}

TEST(Runtime, BlockingWorkAfterShutdownIsCancelled) {
  TaskRuntime rt(1);
  rt.shutdown();
  std::optional<std::string> text;
  // The callback gets the cancellation before spawn_blocking returns, so the text is read without
  // waiting. A task number is handed out even for refused work.
  const auto id =
      rt.spawn_blocking<int>([] { return 1; }, [&](std::expected<int, JoinError> r) { text = r.error().display(); });
  EXPECT_EQ(text, "task " + std::to_string(id) + " was cancelled");
}

// The call moves into the task along with its reply channel, so the handler can answer after the
// spawning code has moved on. A promise takes one value, so it also stands for a caller that
// expects one answer.
TEST(Runtime, SpawnedCommandRepliesOnceFromItsTask) {
  std::promise<ReplyValue> got;
  auto fut = got.get_future();
  CommandCall call = call_of("x", Json{{"fingerprints", Json::array({"A"})}},
                             Reply([&](ReplyValue v) { got.set_value(std::move(v)); }));
  spawn_command(std::move(call), [](CommandCall&& c) {
    auto force = arg_bool(c, "force");
    // Returning here keeps the success below from running with a missing argument.
    if (!force) return c.reply.failure(force.error());
    c.reply.success(true);
  });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get().error(), "invalid args `force` for command `x`: command x missing required key force");
}

}  // namespace
}  // namespace vq::commands
