// One command call as the shell hands it to the core: its name, its
// arguments and the one-shot reply channel.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "util/app.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace vq::commands {

using json::Json;

// What reaches the caller: the reply as compact JSON text, or the error text
// (which the transport sends as one JSON string).
using ReplyValue = std::expected<std::string, std::string>;
using ReplySink = std::move_only_function<void(ReplyValue)>;

// The reply channel of one call. Move-only; the first reply consumes it and
// later ones are ignored. A channel dropped without a reply answers with
// kNoReplyText, so that no caller waits for ever.
class Reply {
 public:
  Reply() = default;
  explicit Reply(ReplySink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Sends compact JSON text as it is.
  void success_text(std::string json_text);
  // Writes the value as compact JSON and sends it; "JSON error: {cause}" when
  // it cannot be written.
  void success(const Json& value);
  void failure(std::string text);
  // A result of a body: its value, or its error text.
  void send(std::expected<Json, std::string> result);

  // True while the channel can still take its reply.
  bool open() const { return static_cast<bool>(sink_); }

 private:
  void deliver(ReplyValue value);
  ReplySink sink_;
};

inline constexpr std::string_view kNoReplyText = "la orden terminó sin dar respuesta";

struct CommandCall {
  std::string name;
  // Normally a JSON object of arguments by key; the channel also allows raw
  // bytes, which no command accepts.
  std::variant<Json, util::Bytes> payload = Json::object();
  std::shared_ptr<util::AppHandle> app;
  Reply reply;
};

// "Command {} not found": the shell's answer to a name nobody serves.
std::string command_not_found_text(std::string_view name);

}  // namespace vq::commands
