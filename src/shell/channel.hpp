// The command channel as the transports (the web view's message handler, the
// test harness's HTTP bridge) share it: the page script, the channel key,
// reading a message, the allow-list check, and routing to the dispatcher or to
// a shell module.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "config/allow_list.hpp"
#include "util/static_text.hpp"

namespace vq::shell {

// 16 random bytes as 20 characters of Z85 text.
std::string make_channel_key();
std::string z85_encode(std::span<const std::uint8_t> bytes);  // length a multiple of 4

// The page script with its transport ("webkit" or "http") and key filled in.
std::string bridge_script(std::string_view transport, std::string_view key);

// The reply as the page script reads it: {"ok":true,"value":V} or {"ok":false,"error":"text"}.
std::string reply_envelope(commands::ReplyValue value);

struct Caller {
  std::string window_label = "main";
  std::string webview_label = "main";
  config::Origin origin;
};

// A shell module's handler for an admitted plugin call ("plugin:" + module +
// "|" + command); false when the shell has no such command.
using PluginHandler = std::function<bool(commands::CommandCall& call)>;

class CommandChannel {
 public:
  CommandChannel(std::shared_ptr<util::AppHandle> app, std::string key, PluginHandler plugins,
                 const config::AllowList& acl = config::AllowList::program());

  const std::string& key() const { return key_; }
  const std::shared_ptr<util::AppHandle>& app() const { return app_; }

  // A message of the page script: {"key": K, "cmd": NAME, "args": {...}}. A
  // message without the right key, over kMaxMessageBytes or nested deeper
  // than the JSON reader's limit is refused.
  void handle_message(std::string_view text, const Caller& caller, commands::Reply reply);
  // A call that came in by a trusted transport (already authenticated).
  // The program's own commands are served by commands::command_serve: their
  // work never runs on the calling thread, and their replies come later from
  // the runtime's threads. Plugin calls run on the calling thread.
  void handle_call(std::string name, commands::Json args, const Caller& caller, commands::Reply reply);

  // While the channel is held, admitted calls of the program's own commands
  // wait, in the order they came; plugin calls are served at once. The window
  // holds its channel until the start-up hook has registered the shared
  // states, so that no command runs before them. release() starts the waiting
  // calls in the order they came, and every later call at once.
  void hold();
  void release();

 private:
  struct Waiting {
    std::string name;
    commands::Json args;
    commands::Reply reply;
  };
  void serve(std::string name, commands::Json args, commands::Reply reply);

  std::shared_ptr<util::AppHandle> app_;
  std::string key_;
  PluginHandler plugins_;
  const config::AllowList& acl_;
  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiting> waiting_;
};

inline constexpr std::string_view kBadMessageText = "mensaje no válido en el canal de órdenes";

// The largest message the channel reads. The biggest arguments the pages send
// (lists of fingerprints, a settings record, an error report) are a few
// hundred kilobytes at most; a larger message is refused before it is parsed.
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kMessageTooLargeText = util::static_text<[] {
  return util::TextBuilder{} << "mensaje demasiado grande para el canal de órdenes (el máximo es "
                             << kMaxMessageBytes / util::kMiB << " MiB)";
}>;

// The reply to a message that cannot be read as a call: over the size limit,
// nested too deep (both with their own text) or anything else that is not a
// JSON object (kBadMessageText); nothing when the size is within the limit.
std::optional<std::string> message_size_refusal(std::size_t size);
std::string unreadable_message_text(const json::JsonError& error);

}  // namespace vq::shell
