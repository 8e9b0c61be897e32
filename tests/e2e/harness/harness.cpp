// velmoranquist-harness: a test-only program that runs the real start-up hook
// and command dispatcher without a window, serves the embedded files on
// 127.0.0.1 and bridges the command channel over HTTP, so that the pages can
// be tested in a headless browser.
//
//   velmoranquist-harness [--port N] [service options]
//
//   --port N               0 or absent: any free port
//   --dehu-base URL        the DEHú web-service base ("https://host:port")
//   --dehu-action-base URL the SOAP action base
//   --dehu-ns-base URL     the service namespace base
//   --dehu-timeout-ms N    the time-out of one exchange
//   --ca-file PATH         trusted authorities (PEM) replacing the system's
//   --telemetry-base URL   the telemetry API in place of the build's
//   --clock SECONDS        the core's clock held at these Unix seconds
//
// The service options only change the clients of this harness; the program
// itself always uses the build's addresses and the system's clock.
//
// Its first line of output is the address it serves, "http://127.0.0.1:PORT/".
// POST /__invoke {"cmd": NAME, "args": {...}} answers
// {"ok": true, "value": REPLY} or {"ok": false, "error": TEXT}.
// Besides the program's commands it serves two of its own to local callers:
// harness_delay {ms, value}, harness_vault_unlock {folder, password},
// harness_vault_open {folder, password, create} and harness_opened {}.
//
// No program is ever started to open a file: the commands' file opener is
// replaced by one that records each call, and harness_opened replies the
// records so far, [{"action": "open" | "reveal", "path": PATH}, ...].
#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/args.hpp"
#include "commands/command_helpers.hpp"
#include "commands/dehu_accept.hpp"
#include "commands/dispatch.hpp"
#include "commands/runtime.hpp"
#include "commands/vault.hpp"
#include "dehu/config.hpp"
#include "dehu/store_signer.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "startup/data_folder_lock.hpp"
#include "startup/startup.hpp"
#include "telemetry/config.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace {

using vq::commands::CommandCall;
using vq::commands::Json;

// The harness's stand-in for the event loop: one thread runs every call's
// dispatch, one at a time, as the window's main thread does.
class MainLoop {
 public:
  MainLoop() : thread_([this] { loop(); }) {}
  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::thread thread_;
};

// A test-only asynchronous command: waits `ms` on the blocking pool, then
// replies `value`. It exercises the asynchronous frame from the browser.
void harness_delay_task(CommandCall&& call) {
  auto ms = vq::commands::arg<std::uint32_t>(call, "ms");
  if (!ms) return call.reply.failure(ms.error());
  auto value = vq::commands::arg<Json>(call, "value");
  if (!value) return call.reply.failure(value.error());
  const std::uint32_t wait = *ms;
  vq::commands::reply_from_blocking_pool(std::move(call.reply),
                                         [wait, v = std::move(*value)]() mutable -> vq::commands::BodyResult {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                                           return std::move(v);
                                         });
}

// A test-only way to open a vault made by the tests' own vault writer: the
// real unlock with the office password, nothing remembered. It lets suites of
// other command families work with an open vault.
void harness_vault_unlock(CommandCall&& call) {
  auto db = vq::commands::state<vq::db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault = vq::commands::state<vq::vault::VaultState>(call, "state");
  if (!vault) return call.reply.failure(vault.error());
  auto folder = vq::commands::arg_text(call, "folder");
  if (!folder) return call.reply.failure(folder.error());
  auto password = vq::commands::arg_text(call, "password");
  if (!password) return call.reply.failure(password.error());
  auto status = vq::commands::vault_unlock(**db, **vault, *folder, *password, false);
  if (!status) return call.reply.failure(status.error());
  call.reply.success(status->unlocked);
}

// A test-only stand-in for opening the office's vault: creates it (create
// true) or unlocks it with the same library forms the vault commands use.
void harness_vault_open(vq::util::AppHandle& app, CommandCall&& call) {
  auto folder = vq::commands::arg_text(call, "folder");
  if (!folder) return call.reply.failure(folder.error());
  auto password = vq::commands::arg_text(call, "password");
  if (!password) return call.reply.failure(password.error());
  auto create = vq::commands::arg_bool(call, "create");
  if (!create) return call.reply.failure(create.error());
  auto& db = *app.state<vq::db::Db>();
  auto& state = *app.state<vq::vault::VaultState>();
  auto opened = *create ? vq::commands::vault_create(db, state, *folder, *password, false)
                        : vq::commands::vault_unlock(db, state, *folder, *password, false);
  if (!opened) return call.reply.failure(opened.error());
  call.reply.success(Json(nullptr));
}

// The file opener of the harness: it records what would have been opened.
struct OpenedFiles {
  std::mutex mutex;
  Json calls = Json::array();
  std::expected<void, std::string> add(const char* action, const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    calls.push_back(Json{{"action", action}, {"path", path.string()}});
    return {};
  }
};

std::shared_ptr<vq::commands::FileOpener> recording_opener(std::shared_ptr<OpenedFiles> opened) {
  auto opener = std::make_shared<vq::commands::FileOpener>();
  opener->open = [opened](const std::filesystem::path& p) { return opened->add("open", p); };
  opener->reveal = [opened](const std::filesystem::path& p) { return opened->add("reveal", p); };
  return opener;
}

// The command-line options. Each takes one value; a new service adds its
// options to the table (the usage line is made from it).
struct Options {
  int port = 0;
  // Trusted authorities for every service client of the harness.
  std::optional<std::string> ca_file;
  vq::dehu::DehuConfig dehu = vq::dehu::dehu_config_default();
  bool dehu_changed = false;
  std::optional<std::string> telemetry_base;
  // The clock of the core, held at these Unix seconds (a PC whose clock is wrong).
  std::optional<std::int64_t> clock;
};

struct OptionSpec {
  std::string_view name;
  std::string_view value;  // what the value is, for the usage line
  // False when the value is not usable.
  bool (*apply)(Options& options, const std::string& value);
};

bool parse_count(const std::string& value, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(value.c_str(), &end, 10);
  return errno == 0 && end != value.c_str() && *end == '\0' && out >= 0;
}

constexpr OptionSpec kOptions[] = {
    {"--port", "N",
     [](Options& o, const std::string& v) {
       long n = 0;
       if (!parse_count(v, n) || n > 65535) return false;
       o.port = static_cast<int>(n);
       return true;
     }},
    {"--dehu-base", "URL",
     [](Options& o, const std::string& v) {
       o.dehu.ws_base = v;
       o.dehu_changed = true;
       return true;
     }},
    {"--dehu-action-base", "URL",
     [](Options& o, const std::string& v) {
       o.dehu.soap_action_base = v;
       o.dehu_changed = true;
       return true;
     }},
    {"--dehu-ns-base", "URL",
     [](Options& o, const std::string& v) {
       o.dehu.ns_base = v;
       o.dehu_changed = true;
       return true;
     }},
    {"--dehu-timeout-ms", "N",
     [](Options& o, const std::string& v) {
       long n = 0;
       if (!parse_count(v, n) || n == 0) return false;
       o.dehu.timeout = std::chrono::milliseconds(n);
       o.dehu_changed = true;
       return true;
     }},
    {"--telemetry-base", "URL",
     [](Options& o, const std::string& v) {
       o.telemetry_base = v;
       return true;
     }},
    {"--ca-file", "FICHERO",
     [](Options& o, const std::string& v) {
       o.ca_file = v;
       return true;
     }},
    {"--clock", "SEGUNDOS",
     [](Options& o, const std::string& v) {
       long n = 0;
       if (!parse_count(v, n)) return false;
       o.clock = n;
       return true;
     }},
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    const OptionSpec* spec = nullptr;
    for (const auto& s : kOptions)
      if (s.name == name) spec = &s;
    if (spec == nullptr || i + 1 >= argc) return false;
    if (!spec->apply(options, argv[++i])) return false;
  }
  if (options.ca_file) {
    options.dehu.ca_file = options.ca_file;
    options.dehu_changed = true;
  }
  return true;
}

// The bridge is a file of the harness's own, so that the page runs under the
// program's content-security policy, which admits no inline script.
constexpr std::string_view kBridgePath = "/__bridge.js";

std::string with_bridge(std::string page) {
  const std::string tag = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
  const auto head = page.find("<head>");
  if (head == std::string::npos) return tag + page;
  page.insert(head + 6, tag);
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  vq::startup::bound_malloc_arenas();   // as the program: the 32 server threads share two arenas
  vq::startup::use_session_language();  // as the program: system messages in the session's language
  vq::startup::install_panic_log_hook();
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "uso: velmoranquist-harness";
    for (const auto& spec : kOptions) std::cerr << " [" << spec.name << " " << spec.value << "]";
    std::cerr << "\n";
    return 2;
  }
  const int port = options.port;
  if (options.clock) vq::util::set_test_clock_seconds(*options.clock);

  auto app = std::make_shared<vq::util::AppHandle>();
  // The notification commands use this client in place of the build's.
  if (options.dehu_changed) {
    app->manage<vq::dehu::DehuClient>(std::make_shared<vq::dehu::DehuClient>(
        vq::dehu::DehuClient{std::move(options.dehu), vq::dehu::store_request_signer()}));
  }
  // As the program: one core per data folder, before anything is written there.
  if (auto held = vq::startup::hold_data_folder(vq::startup::app_data_folder(), vq::startup::kDataLockWait); !held) {
    std::cerr << held.error() << "\n";
    return 1;
  }
  vq::startup::setup_app_or_end(*app);  // before any command is served
  auto opened = std::make_shared<OpenedFiles>();
  app->manage<vq::commands::FileOpener>(recording_opener(opened));
  if (options.telemetry_base || options.ca_file) {
    auto telemetry = std::make_shared<vq::telemetry::TelemetryConfig>(vq::telemetry::telemetry_config_default());
    if (options.telemetry_base) telemetry->base = *options.telemetry_base;
    telemetry->ca_file = options.ca_file;
    app->manage(telemetry);
  }

  MainLoop main_loop;
  // The harness has no shell modules: an admitted plugin call finds nothing.
  vq::shell::CommandChannel channel(app, vq::shell::make_channel_key(), nullptr);

  httplib::Server server;
  // A browser keeps several connections open; each holds a pool thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_keep_alive_timeout(1);
  // An answer leaves at once: the server writes a reply's head and its body
  // apart, and with the kernel's coalescing the body would wait for the
  // caller's acknowledgement of the head (up to 40 ms on a kept connection).
  server.set_tcp_nodelay(true);
  // Every answer goes out as the window's channel hands it over: whole, never
  // compressed. The server would otherwise compress each reply and page for
  // a browser that accepts it (at brotli's slowest level: seconds of
  // processor time for one certificate list of thousands of rows), a cost the
  // program's callers never meet. The request is the server's own object,
  // handed to the handlers as const.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto& table = vq::shell::embedded_ui();
  const std::string policy = vq::shell::page_policy(table);
  const std::string bridge = vq::shell::bridge_script("http", "");

  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header(std::string(vq::shell::kPolicyHeader), policy);
    if (req.path == kBridgePath) {
      res.set_content(bridge, "text/javascript");
      return;
    }
    auto served = vq::shell::serve_asset(table, req.path);
    res.status = served.status;
    std::string body(served.body.begin(), served.body.end());
    if (served.served_path == "/index.html") body = with_bridge(std::move(body));
    res.set_content(std::move(body), served.content_type);
  });

  std::string own_origin;
  server.Post("/__invoke", [&](const httplib::Request& req, httplib::Response& res) {
    // Only the harness's own pages (and test programs, which send no Origin)
    // may call; a JSON body keeps other pages' simple requests out.
    const std::string origin = req.get_header_value("Origin");
    if ((!origin.empty() && origin != own_origin) ||
        req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      res.status = 403;
      res.set_content("{\"ok\":false,\"error\":\"origen no permitido\"}", "application/json");
      return;
    }
    std::promise<std::string> done;
    auto answer = done.get_future();
    vq::commands::Reply reply(
        [&done](vq::commands::ReplyValue v) { done.set_value(vq::shell::reply_envelope(std::move(v))); });

    // The channel's limits: the size before parsing, the reader's depth
    // limit while parsing; the arguments are moved out of the document.
    auto refused = vq::shell::message_size_refusal(req.body.size());
    vq::json::Read<Json> doc = std::unexpected(vq::json::JsonError{});
    if (!refused) doc = vq::json::parse_strict(req.body);
    if (refused) {
      reply.failure(std::move(*refused));
    } else if (!doc) {
      reply.failure(vq::shell::unreadable_message_text(doc.error()));
    } else if (!doc->is_object() || !doc->contains("cmd") || !(*doc)["cmd"].is_string()) {
      reply.failure(std::string(vq::shell::kBadMessageText));
    } else {
      std::string name = std::move((*doc)["cmd"].get_ref<std::string&>());
      const auto found = doc->find("args");
      Json args = found == doc->end() ? Json::object() : std::move(*found);
      vq::shell::Caller caller;
      // Tests stand in for a page loaded from elsewhere with this header.
      if (req.has_header("X-Harness-Page"))
        caller.origin = vq::config::Origin::remote(req.get_header_value("X-Harness-Page"));
      main_loop.post([&channel, &app, &opened, name = std::move(name), args = std::move(args), caller,
                      reply = std::move(reply)]() mutable {
        if (name == "harness_opened" && caller.origin.local) {
          std::lock_guard lock(opened->mutex);
          reply.success(opened->calls);
          return;
        }
        if (name == "harness_delay" && caller.origin.local) {
          vq::commands::spawn_command(CommandCall{name, std::move(args), app, std::move(reply)}, &harness_delay_task);
          return;
        }
        if (name == "harness_vault_unlock" && caller.origin.local) {
          harness_vault_unlock(CommandCall{name, std::move(args), app, std::move(reply)});
          return;
        }
        if (name == "harness_vault_open" && caller.origin.local) {
          harness_vault_open(*app, CommandCall{name, std::move(args), app, std::move(reply)});
          return;
        }
        channel.handle_call(std::move(name), std::move(args), caller, std::move(reply));
      });
    }
    res.set_content(answer.get(), "application/json");
  });

  const int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "velmoranquist-harness: no se puede escuchar en 127.0.0.1:" << port << "\n";
    return 1;
  }
  own_origin = "http://127.0.0.1:" + std::to_string(bound);
  std::cout << own_origin << "/" << std::endl;
  server.listen_after_bind();
  return 0;
}
