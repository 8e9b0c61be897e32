/*
 * Carries the single answer of a command back to its caller. Success, failure and the fallback for
 * a dropped channel all go through deliver, which empties the sink as it uses it; an empty sink is
 * thus the one mark of a channel already answered or moved from.
 */
#include "commands/call.hpp"

#include <exception>

#include "util/text.hpp"

namespace vq::commands {

Reply::Reply(ReplySink sink) : sink_(std::move(sink)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) deliver(std::unexpected(std::string(kNoReplyText)));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) deliver(std::unexpected(std::string(kNoReplyText)));
}

void Reply::deliver(ReplyValue value) {
  if (!sink_) return;
  // The sink is taken out and cleared before it runs, so a reply made from inside the sink finds
  // the channel closed.
  ReplySink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(value));
}

void Reply::success_text(std::string json_text) { deliver(std::move(json_text)); }

void Reply::success(const Json& value) {
  std::string text;
  try {
    text = json::write_compact(value);
  } catch (const std::exception& e) {
    deliver(std::unexpected("JSON error: " + std::string(e.what())));
    return;
  }
  deliver(std::move(text));
}

void Reply::failure(std::string text) { deliver(std::unexpected(std::move(text))); }

void Reply::send(std::expected<Json, std::string> result) {
  if (result)
    success(*result);
  else
    failure(std::move(result.error()));
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + util::quoted_excerpt(name) + " not found";
}

}  // namespace vq::commands
