// velmoranquist-harness: a test-only program that runs the real start-up hook
// and command dispatcher without a window, serves the embedded files on
// 127.0.0.1 and bridges the command channel over HTTP, so that the pages can
// be tested in a headless browser.
//
//   velmoranquist-harness [--port N]     (0 or absent: any free port)
//
// Its first line of output is the address it serves, "http://127.0.0.1:PORT/".
// POST /__invoke {"cmd": NAME, "args": {...}} answers
// {"ok": true, "value": REPLY} or {"ok": false, "error": TEXT}.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "commands/runtime.hpp"
#include "commands/vault.hpp"
#include "lib/startup.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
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
  auto reply = std::make_shared<vq::commands::Reply>(std::move(call.reply));
  const std::uint32_t wait = *ms;
  vq::commands::TaskRuntime::global().spawn_blocking<Json>(
      [wait, v = std::move(*value)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        return std::move(v);
      },
      [reply](std::expected<Json, vq::commands::JoinError> r) {
        if (r)
          reply->success(*r);
        else
          reply->failure(r.error().display());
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

std::string with_bridge(std::string page) {
  const std::string tag = "<script>" + vq::shell::bridge_script("http", "") + "</script>";
  const auto head = page.find("<head>");
  if (head == std::string::npos) return tag + page;
  page.insert(head + 6, tag);
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  vq::lib::install_panic_log_hook();
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "uso: velmoranquist-harness [--port N]\n";
      return 2;
    }
  }

  auto app = std::make_shared<vq::util::AppHandle>();
  vq::lib::setup_app_or_fault(*app);  // before any command is served

  MainLoop main_loop;
  // The harness has no shell modules: an admitted plugin call finds nothing.
  vq::shell::CommandChannel channel(app, vq::shell::make_channel_key(), nullptr);

  httplib::Server server;
  // A browser keeps several connections open; each holds a pool thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_keep_alive_timeout(1);
  const auto& table = vq::shell::embedded_ui();

  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    auto served = vq::shell::serve_asset(table, req.path);
    res.status = served.status;
    std::string body(served.body.begin(), served.body.end());
    if (served.served_path == "/index.html") body = with_bridge(std::move(body));
    res.set_header("Cache-Control", "no-store");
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
    vq::commands::Reply reply([&done](vq::commands::ReplyValue v) { done.set_value(vq::shell::reply_envelope(v)); });

    auto doc = vq::json::parse_strict(req.body);
    if (!doc || !doc->is_object() || !doc->contains("cmd") || !(*doc)["cmd"].is_string()) {
      reply.failure(std::string(vq::shell::kBadMessageText));
    } else {
      std::string name = (*doc)["cmd"].get<std::string>();
      Json args = doc->contains("args") ? (*doc)["args"] : Json::object();
      vq::shell::Caller caller;
      // Tests stand in for a page loaded from elsewhere with this header.
      if (req.has_header("X-Harness-Page"))
        caller.origin = vq::config::Origin::remote(req.get_header_value("X-Harness-Page"));
      main_loop.post([&channel, &app, name = std::move(name), args = std::move(args), caller,
                      reply = std::move(reply)]() mutable {
        if (name == "harness_delay" && caller.origin.local) {
          vq::commands::spawn_command(CommandCall{name, std::move(args), app, std::move(reply)}, &harness_delay_task);
          return;
        }
        if (name == "harness_vault_unlock" && caller.origin.local) {
          harness_vault_unlock(CommandCall{name, std::move(args), app, std::move(reply)});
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
