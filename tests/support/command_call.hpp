// Commands called as the shell calls them: by name, with JSON arguments,
// through the real dispatcher (command_dispatch) or the way the window and the
// harness serve them (command_serve), waiting for the one reply. A reply that
// does not come in time fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/call.hpp"
#include "util/app.hpp"
#include "util/json.hpp"

namespace vq::test {

// The text a call answers with when no reply came in time (the test has
// already failed then).
inline constexpr const char* kNoReplyInTime = "sin respuesta a tiempo";

// One reply and the thread it came from.
struct CommandReply {
  commands::ReplyValue value;
  std::thread::id thread;
};

// How the call is taken: command_serve, as the window and the harness take it
// (an Inline command replies from the blocking pool, beside any other call),
// the default; or command_dispatch (an Inline command replies before the call
// returns), for what only the dispatcher itself shows.
enum class Via { Dispatch, Serve };

inline constexpr std::chrono::seconds kReplyTimeout{60};

// A call on its way; wait() takes its reply.
class PendingCommand {
 public:
  PendingCommand(std::string name, std::future<CommandReply> reply)
      : name_(std::move(name)), reply_(std::move(reply)) {}
  // The reply, or kNoReplyInTime (with a failure of the test) when none came
  // within `timeout`.
  CommandReply wait(std::chrono::milliseconds timeout = kReplyTimeout);
  // True once the reply came (wait() then returns at once).
  bool ready() const { return reply_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::string name_;
  std::future<CommandReply> reply_;
};

// Hands the call to the dispatcher and returns at once. A name the dispatcher
// does not know fails the test, and the call answers with the shell's
// command_not_found_text.
PendingCommand start_command(const std::shared_ptr<util::AppHandle>& app, const std::string& name,
                             json::Json args = json::Json::object(), Via via = Via::Serve);

// start_command, then wait.
CommandReply call_command(const std::shared_ptr<util::AppHandle>& app, const std::string& name,
                          json::Json args = json::Json::object(), Via via = Via::Serve,
                          std::chrono::milliseconds timeout = kReplyTimeout);

}  // namespace vq::test
