// What the parts of the window share: the program's one instance of the shell
// (its context, command channel, window and web view) and the way it ends.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/allow_list.hpp"
#include "config/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/plugins.hpp"
#include "shell/window_state.hpp"
#include "util/app.hpp"

namespace vq::shell {

// What start-up assembles on the context thread and the shell then owns.
struct AppContext {
  config::AppConfig config;
  const AssetTable* assets = nullptr;
  const config::AllowList* acl = nullptr;
  std::string policy;  // the pages' content-security policy (page_policy)
};

struct Shell {
  AppContext context;
  std::shared_ptr<util::AppHandle> app;
  std::unique_ptr<CommandChannel> channel;
  GtkApplication* application = nullptr;  // the session's one instance
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowState state;
  std::filesystem::path state_file;
  std::filesystem::path executable;  // as it was at start-up
  std::unique_ptr<Plugins> plugins;
  std::shared_ptr<DialogLayer> dialogs;  // the plugins' too
  bool report_startup = false;
};

// Set once the first activation has built the shell; never freed.
extern Shell* g_shell;

// Saves the window's state and ends the process, without running static
// destructors while the task pool may still work.
[[noreturn]] void end_process(int code);

}  // namespace vq::shell
