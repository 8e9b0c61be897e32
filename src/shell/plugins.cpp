/*
 * Routes a "plugin:module|command" call to its handler, which answers through the call's reply.
 * handle() splits the name and picks the handler; those that take arguments check them first and
 * answer a bad one with its error text. Quick work replies at once. D-Bus, launching and updater
 * work moves the reply into a job on the blocking pool, and dialogs move it into their callback.
 * These jobs and callbacks hold copies or shared pointers, never the call or this object, since
 * handle() may have returned before they run.
 */
#include "shell/plugins.hpp"

#include <algorithm>

#include "commands/args.hpp"
#include "commands/command_helpers.hpp"
#include "platform/opener.hpp"
#include "shell/notifications.hpp"
#include "shell/process.hpp"
#include "shell/window_state.hpp"
#include "util/app.hpp"
#include "util/text.hpp"

namespace vq::shell {

namespace {

using commands::CommandCall;
using commands::Json;
using Outcome = std::expected<Json, std::string>;

// Slow desktop work (D-Bus, launching) runs on the blocking pool; the reply
// finds its way back to the page from there.
void off_main_loop(commands::Reply reply, std::move_only_function<Outcome()> work) {
  commands::reply_from_blocking_pool(std::move(reply), std::move(work));
}

// The empty object is static so that a reference to it can be returned; a payload that is not JSON
// then reads as a call without arguments.
const Json& args_of(const CommandCall& call) {
  static const Json empty = Json::object();
  return std::holds_alternative<Json>(call.payload) ? std::get<Json>(call.payload) : empty;
}

}  // namespace

// The allow-list is kept by reference and must outlive this object, while the dialogs, the window
// and the updater are shared.
Plugins::Plugins(std::shared_ptr<DialogLayer> dialogs, std::shared_ptr<WindowHost> window, PluginSettings settings,
                 const config::AllowList& acl)
    : dialogs_(std::move(dialogs)), window_(std::move(window)), settings_(std::move(settings)), acl_(acl) {}

// "plugin:dialog|open" has its bar at 13, so the module is the 6 characters from 7, "dialog", and
// the command is "open". True means that a handler took the call, even if it answered with a
// failure. On false no reply has been sent and the name is unchanged, which leaves the answer to
// the caller.
bool Plugins::handle(CommandCall& call) {
  constexpr std::string_view prefix = "plugin:";
  if (!call.name.starts_with(prefix) || !std::holds_alternative<Json>(call.payload)) return false;
  const auto bar = call.name.find('|');
  if (bar == std::string::npos) return false;
  const std::string module = call.name.substr(prefix.size(), bar - prefix.size());
  const std::string command = call.name.substr(bar + 1);

  // Serves the call under its short name, the one argument errors carry.
  const auto serve = [&](auto&& body) {
    // Renamed only once a command has matched, and before the body runs, because handlers read
    // call.name for their error texts.
    call.name = command;
    body();
    return true;
  };
  if (module == "opener") {
    // Only open_url: showing a file in its folder is for the commands that
    // check the path (dehu_file_open, dehu_doc_open), never for any path a
    // page names.
    if (command == "open_url") return serve([&] { open_url(call); });
  } else if (module == "notification") {
    if (command == "notify") return serve([&] { notify(call); });
    // The desktop has no permission to ask for: notifications may always be sent.
    if (command == "is_permission_granted") return serve([&] { call.reply.success(true); });
    if (command == "request_permission" || command == "permission_state") {
      return serve([&] { call.reply.success("granted"); });
    }
  } else if (module == "dialog") {
    if (command == "message") return serve([&] { message(call); });
    // Opening and saving share one handler; the flag tells the request parser which of the two it
    // is.
    if (command == "open") return serve([&] { file_dialog(call, false); });
    if (command == "save") return serve([&] { file_dialog(call, true); });
  } else if (module == "clipboard-manager") {
    if (command == "write_text") return serve([&] { write_text(call); });
  } else if (module == "process") {
    if (command == "exit") return serve([&] { exit(call); });
    if (command == "restart") return serve([&] { restart(call); });
  } else if (module == "window-state") {
    if (command == "filename") return serve([&] { call.reply.success(std::string(kWindowStateFile)); });
    if (command == "save_window_state") {
      return serve([&] {
        window_->save_window_state();
        call.reply.success(nullptr);
      });
    }
    if (command == "restore_state") {
      return serve([&] {
        window_->restore_window_state();
        call.reply.success(nullptr);
      });
    }
  } else if (module == "updater") {
    if (command == "check") return serve([&] { update_check(call); });
    if (command == "download") return serve([&] { update_run(call, true, false); });
    if (command == "install") return serve([&] { update_run(call, false, true); });
    if (command == "download_and_install") return serve([&] { update_run(call, true, true); });
  } else if (module == "resources") {
    if (command == "close") return serve([&] { resource_close(call); });
  } else if (module == "app") {
    if (command == "version") return serve([&] { call.reply.success(std::string(util::kAppVersion)); });
    if (command == "name") return serve([&] { call.reply.success(std::string(util::kAppName)); });
    if (command == "identifier") return serve([&] { call.reply.success(std::string(util::kAppIdentifier)); });
    if (command == "toolkit_version") return serve([&] { call.reply.success(settings_.toolkit_version); });
  }
  return false;
}

void Plugins::open_url(CommandCall& call) {
  auto url = commands::arg_text(call, "url");
  if (!url) return call.reply.failure(url.error());
  auto with = commands::arg_optional_text(call, "with");
  if (!with) return call.reply.failure(with.error());
  // The page never chooses the program: only the desktop's default handler runs.
  if (*with)
    return call.reply.failure("no se abren direcciones con un programa elegido: " + util::quoted_excerpt(**with));
  // The job opens the address that the allow-list returned, not the text the page sent.
  auto allowed = acl_.check_open_url(*url);
  if (!allowed) return call.reply.failure(allowed.error());
  off_main_loop(std::move(call.reply), [u = std::move(*allowed)]() -> Outcome {
    if (auto r = platform::open_url(u); !r) return std::unexpected(r.error().display());
    return Json(nullptr);
  });
}

void Plugins::notify(CommandCall& call) {
  auto options = commands::arg<Json>(call, "options");
  if (!options) return call.reply.failure(options.error());
  // Both fields are read before f.ok() is asked, so a failed read is reported there and nothing is
  // sent. An absent title or body becomes empty text.
  json::Fields f(*options, "struct NotificationData");
  DesktopNotification n;
  n.title = f.opt<std::optional<std::string>>("title").value_or("");
  n.body = f.opt<std::optional<std::string>>("body").value_or("");
  if (!f.ok()) {
    return call.reply.failure(commands::invalid_args_text("options", call.name, f.error()->display()));
  }
  off_main_loop(std::move(call.reply), [n = std::move(n)]() -> Outcome {
    // Without a notification service the notification is lost, not the call.
    (void)send_desktop_notification(n);
    return Json(nullptr);
  });
}

void Plugins::message(CommandCall& call) {
  auto request = message_request(args_of(call));
  if (!request) return call.reply.failure(request.error());
  std::vector<Json> answers;
  // The answers are copied in button order, because the request is gone when the user replies and
  // the dialog reports only an index.
  for (const auto& b : request->buttons) answers.push_back(b.answer);
  dialogs_->message(*request, [reply = std::move(call.reply), answers = std::move(answers)](std::size_t index) mutable {
    // An index past the end takes the last button's answer: with two buttons, 5 becomes 1.
    reply.success(answers.at(std::min(index, answers.size() - 1)));
  });
}

void Plugins::file_dialog(CommandCall& call, bool save) {
  auto request = file_request(args_of(call), save);
  if (!request) return call.reply.failure(request.error());
  // The callback keeps its own copy of the request, since the form of the answer depends on it as
  // well as on the chosen paths.
  dialogs_->pick(*request,
                 [reply = std::move(call.reply), r = *request](const std::vector<std::string>& paths) mutable {
                   reply.success(file_answer(r, paths));
                 });
}

void Plugins::write_text(CommandCall& call) {
  auto text = commands::arg_text(call, "text");
  if (!text) return call.reply.failure(text.error());
  window_->write_clipboard(*text);
  call.reply.success(nullptr);
}

void Plugins::exit(CommandCall& call) {
  auto code = commands::arg<std::int32_t>(call, "code");
  if (!code) return call.reply.failure(code.error());
  // The reply goes first, because the window's exit normally does not come back.
  call.reply.success(nullptr);
  window_->exit(*code);
}

void Plugins::restart(CommandCall& call) {
  // The new instance reads the window state: it is written before it starts.
  window_->save_window_state();
  // If the start fails, this process keeps running and the page gets the reason; only the state
  // file has been written by then. The exit comes last, once the new instance is started and the
  // reply is given.
  if (auto started = start_detached(settings_.executable); !started) return call.reply.failure(started.error());
  call.reply.success(nullptr);
  window_->exit(0);
}

namespace {

std::string not_available_text() { return updater::UpdateError{updater::UpdateErrorKind::NotConfigured, ""}.display(); }

// "__CHANNEL__:{id}", the form in which the page passes a channel.
std::optional<std::uint64_t> channel_id(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  // At least one digit and at most 19: 9999999999999999999 still fits in 64 bits, so the sum below
  // cannot overflow, while 20 digits could. "__CHANNEL__:42" goes through 4 to 42.
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 19) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  for (char c : text.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

}  // namespace

// The limit is forced into its range rather than refused: 0 becomes 1 ms and 3600000 becomes
// 600000. What the check finds goes to the page as the updater gave it.
void Plugins::update_check(CommandCall& call) {
  if (!settings_.updater) return call.reply.failure(not_available_text());
  auto timeout = commands::arg_optional<std::uint64_t>(call, "timeout");
  if (!timeout) return call.reply.failure(timeout.error());
  // Milliseconds; without one, half a minute. At most ten minutes.
  const std::chrono::milliseconds limit(std::clamp<std::uint64_t>(timeout->value_or(30'000), 1, 600'000));
  off_main_loop(std::move(call.reply), [updater = settings_.updater, limit]() -> Outcome {
    auto found = updater->check(limit);
    if (!found) return std::unexpected(found.error().display());
    return std::move(*found);
  });
}

// Serves three commands through its two flags, of which at least one must be set. Only a download
// reports progress, so "onEvent" is required and parsed only then; a bad channel is refused before
// any work starts.
void Plugins::update_run(CommandCall& call, bool download, bool install) {
  if (!settings_.updater) return call.reply.failure(not_available_text());
  auto rid = commands::arg<std::uint64_t>(call, "rid");
  if (!rid) return call.reply.failure(rid.error());
  std::optional<std::uint64_t> channel;
  if (download) {
    auto on_event = commands::arg<std::string>(call, "onEvent");
    if (!on_event) return call.reply.failure(on_event.error());
    channel = channel_id(*on_event);
    if (!channel) {
      return call.reply.failure(
          commands::invalid_args_text("onEvent", call.name, "canal no válido: " + util::quoted_excerpt(*on_event)));
    }
  }
  // The job shares the updater and the window, so both stay alive until it ends.
  off_main_loop(std::move(call.reply),
                [updater = settings_.updater, window = window_, rid = *rid, channel, download, install]() -> Outcome {
                  // Messages are numbered from 0 anew for each run, which gives the page their
                  // order within the channel.
                  std::uint64_t index = 0;
                  // Borrows index and channel from this job, so it must not be called after the
                  // job returns. Reading *channel is valid because events is passed only in the
                  // two download branches, where the channel was set.
                  const updater::UpdateEvents events = [&](const Json& message) {
                    window->channel_message(*channel, index++, json::write_compact(message));
                  };
                  std::expected<void, updater::UpdateError> done;
                  if (download && install) {
                    done = updater->download_and_install(rid, events);
                  } else if (download) {
                    done = updater->download(rid, events);
                  } else {
                    done = updater->install(rid);
                  }
                  if (!done) return std::unexpected(done.error().display());
                  return Json(nullptr);
                });
}

void Plugins::resource_close(CommandCall& call) {
  auto rid = commands::arg<std::uint64_t>(call, "rid");
  if (!rid) return call.reply.failure(rid.error());
  // The updater's handles are the only resources of the shell.
  if (!settings_.updater || !settings_.updater->close(*rid)) {
    return call.reply.failure("el recurso " + std::to_string(*rid) + " no existe");
  }
  call.reply.success(nullptr);
}

}  // namespace vq::shell
