/*
 * Takes a call from a page message to its handler. handle_message checks size, form and key,
 * handle_call applies the allow-list and may queue the call, and serve routes it by the "plugin:"
 * prefix to the plugin handler or the command dispatcher. The mutex guards only the held flag and
 * the queue and is never kept while a call is served. Each refusal is answered through the call's
 * own reply.
 */
#include "shell/channel.hpp"

#include "commands/dispatch.hpp"
#include "util/bytes.hpp"

namespace vq::shell {

extern const std::string_view kBridgeScriptTemplate;  // generated from bridge.js

namespace {
// A character's position is its digit value, so the order is fixed. The alphabet has no quotes or
// backslash.
constexpr std::string_view kZ85 =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the marker cannot cause
  // an endless loop.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}
}  // namespace

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // Four bytes form one big-endian number, written as five base-85 digits, which suffice because
    // 85^5 exceeds 2^32. The digits come out lowest first, so the chunk is filled from its end:
    // bytes 0, 0, 0, 86 give "00011". One to three bytes left over at the end are not encoded.
    std::uint32_t v = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                      (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char chunk[5];
    for (int k = 4; k >= 0; --k) {
      chunk[k] = kZ85[v % 85];
      v /= 85;
    }
    out.append(chunk, 5);
  }
  return out;
}

std::string make_channel_key() {
  util::Bytes raw = util::random_bytes(16);
  std::string key = z85_encode(raw);
  // Wipes the raw bytes; the returned text is then the copy that remains.
  util::secure_zero(raw.data(), raw.size());
  return key;
}

std::string bridge_script(std::string_view transport, std::string_view key) {
  std::string script(kBridgeScriptTemplate);
  replace_all(script, "%%VQ_TRANSPORT%%", transport);
  replace_all(script, "%%VQ_CHANNEL_KEY%%", key);
  return script;
}

std::string reply_envelope(commands::ReplyValue value) {
  if (value) {
    // The value's own text takes the envelope around it: a reply of
    // megabytes is not copied into a second string.
    constexpr std::string_view kHead = "{\"ok\":true,\"value\":";
    // The text must already be valid JSON, since it is spliced in unchecked: 5 becomes
    // {"ok":true,"value":5}. Reserving first limits the growth to one reallocation.
    std::string& text = *value;
    text.reserve(text.size() + kHead.size() + 1);
    text.insert(0, kHead);
    text.push_back('}');
    return std::move(text);
  }
  commands::Json env = commands::Json::object();
  env["ok"] = false;
  // Built as a JSON value rather than by joining text, so quotes and control characters in the
  // message are escaped.
  env["error"] = value.error();
  return json::write_compact(env);
}

// The allow-list is kept by reference and must outlive the channel.
CommandChannel::CommandChannel(std::shared_ptr<util::AppHandle> app, std::string key, PluginHandler plugins,
                               const config::AllowList& acl)
    : app_(std::move(app)), key_(std::move(key)), plugins_(std::move(plugins)), acl_(acl) {}

std::optional<std::string> message_size_refusal(std::size_t size) {
  if (size > kMaxMessageBytes) return std::string(kMessageTooLargeText);
  return std::nullopt;
}

std::string unreadable_message_text(const json::JsonError& error) {
  // Only excessive nesting is named to the caller; other parse errors share the general text.
  if (error.message == json::kTooDeepText) return std::string(kBadMessageText) + ": " + error.message;
  return std::string(kBadMessageText);
}

void CommandChannel::handle_message(std::string_view text, const Caller& caller, commands::Reply reply) {
  if (auto refused = message_size_refusal(text.size())) return reply.failure(std::move(*refused));
  auto doc = json::parse_strict(text);
  if (!doc) return reply.failure(unreadable_message_text(doc.error()));
  if (!doc->is_object()) return reply.failure(std::string(kBadMessageText));
  const auto key = doc->find("key");
  const auto cmd = doc->find("cmd");
  // The type tests come before get_ref, which throws on a value that is not a string. A wrong key
  // and a missing command get the same reply.
  if (key == doc->end() || !key->is_string() || key->get_ref<const std::string&>() != key_ || cmd == doc->end() ||
      !cmd->is_string()) {
    return reply.failure(std::string(kBadMessageText));
  }
  // The arguments are moved out of the parsed message, never copied.
  std::string name = std::move(cmd->get_ref<std::string&>());
  const auto args = doc->find("args");
  commands::Json payload = args == doc->end() ? commands::Json::object() : std::move(*args);
  handle_call(std::move(name), std::move(payload), caller, std::move(reply));
}

void CommandChannel::handle_call(std::string name, commands::Json args, const Caller& caller, commands::Reply reply) {
  // Checked before queueing, so a forbidden call fails at once even while the channel is held, and
  // a queued call needs no caller data later.
  if (auto refused = acl_.refusal(name, caller.window_label, caller.webview_label, caller.origin)) {
    return reply.failure(std::move(*refused));
  }
  if (!name.starts_with("plugin:")) {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiting_.push_back(Waiting{std::move(name), std::move(args), std::move(reply)});
      return;
    }
  }
  serve(std::move(name), std::move(args), std::move(reply));
}

void CommandChannel::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void CommandChannel::release() {
  for (;;) {
    Waiting next;
    {
      // A call that comes in meanwhile queues behind the waiting ones.
      std::lock_guard lock(mutex_);
      // The flag is cleared only when the queue is seen empty under the lock. If C arrives while A
      // is being served and B waits, C queues behind B instead of overtaking it.
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Runs outside the lock, so a new call arriving meanwhile can take the mutex to join the
    // queue.
    serve(std::move(next.name), std::move(next.args), std::move(next.reply));
  }
}

void CommandChannel::serve(std::string name, commands::Json args, commands::Reply reply) {
  commands::CommandCall call{std::move(name), std::move(args), app_, std::move(reply)};
  const bool handled = call.name.starts_with("plugin:") ? (plugins_ && plugins_(call)) : commands::command_serve(call);
  // A handler that returns false must leave the name and the reply intact, as both are used here.
  // Without a plugin handler, plugin calls end here too.
  if (!handled) call.reply.failure(commands::command_not_found_text(call.name));
}

}  // namespace vq::shell
