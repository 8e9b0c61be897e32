// The shell's plugin modules that the pages call on the command channel:
// opener, notification, dialog, process, clipboard-manager, window-state,
// updater (with the resources module that releases its handles), and the app
// module's read-only answers. Calls reach them only after the
// allow-list admitted them.
//
// What only the window can do (clipboard, window state, ending the process)
// is behind WindowHost, and the native dialogs behind DialogLayer, so that
// tests drive the modules through the real channel with doubles in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/call.hpp"
#include "config/allow_list.hpp"
#include "shell/dialogs.hpp"
#include "updater/updater.hpp"

namespace vq::shell {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void write_clipboard(const std::string& text) = 0;
  // The window's current state written to the state file (failures ignored).
  virtual void save_window_state() = 0;
  // The saved state put back on the window, when there is one.
  virtual void restore_window_state() = 0;
  // Saves the window state and ends the process with the code. Only a
  // test's host returns.
  virtual void exit(int code) = 0;
  // Hands one message of an ordered channel to the page (callable from any
  // thread): window.__velmoranquistChannel(channel, index, message). A host
  // without a page drops it.
  virtual void channel_message(std::uint64_t channel, std::uint64_t index, const std::string& message_json) {
    (void)channel, (void)index, (void)message_json;
  }
};

struct PluginSettings {
  std::filesystem::path executable;           // taken at start-up; started again by restart
  std::string toolkit_version;                // the web view's version, for app|toolkit_version
  std::shared_ptr<updater::Updater> updater;  // none: updates are not available
};

class Plugins {
 public:
  Plugins(std::shared_ptr<DialogLayer> dialogs, std::shared_ptr<WindowHost> window, PluginSettings settings,
          const config::AllowList& acl = config::AllowList::program());

  // Serves an admitted "plugin:" call; false when no module has the command
  // (the channel then answers "Command ... not found").
  bool handle(commands::CommandCall& call);

 private:
  void open_url(commands::CommandCall& call);
  void notify(commands::CommandCall& call);
  void message(commands::CommandCall& call);
  void file_dialog(commands::CommandCall& call, bool save);
  void write_text(commands::CommandCall& call);
  void exit(commands::CommandCall& call);
  void restart(commands::CommandCall& call);
  void update_check(commands::CommandCall& call);
  void update_run(commands::CommandCall& call, bool download, bool install);
  void resource_close(commands::CommandCall& call);

  std::shared_ptr<DialogLayer> dialogs_;
  std::shared_ptr<WindowHost> window_;
  PluginSettings settings_;
  const config::AllowList& acl_;
};

}  // namespace vq::shell
