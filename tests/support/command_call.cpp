#include "command_call.hpp"

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"

namespace vq::test {

CommandReply PendingCommand::wait(std::chrono::milliseconds timeout) {
  // Only a guard against a test that would otherwise hang; nothing is timed.
  if (reply_.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "no reply to " << name_ << " within " << timeout.count() << " ms";
    return {std::unexpected(std::string(kNoReplyInTime)), {}};
  }
  return reply_.get();
}

PendingCommand start_command(const std::shared_ptr<util::AppHandle>& app, const std::string& name, json::Json args,
                             Via via) {
  // Shared with the channel: a reply that comes after the wait gave up still
  // lands somewhere alive.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto reply = promise->get_future();
  commands::CommandCall call{name, std::move(args), app, commands::Reply([promise](commands::ReplyValue v) {
                               promise->set_value(CommandReply{std::move(v), std::this_thread::get_id()});
                             })};
  const bool known = via == Via::Serve ? commands::command_serve(call) : commands::command_dispatch(call);
  if (!known) {
    ADD_FAILURE() << name << " is not a command";
    call.reply.failure(commands::command_not_found_text(name));
  }
  return PendingCommand(name, std::move(reply));
}

CommandReply call_command(const std::shared_ptr<util::AppHandle>& app, const std::string& name, json::Json args,
                          Via via, std::chrono::milliseconds timeout) {
  return start_command(app, name, std::move(args), via).wait(timeout);
}

}  // namespace vq::test
