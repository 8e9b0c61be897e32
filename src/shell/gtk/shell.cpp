#include "shell/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "commands/call.hpp"
#include "config/allow_list.hpp"
#include "config/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/gtk/instance.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/services.hpp"
#include "shell/gtk/window_state.hpp"
#include "shell/plugins.hpp"
#include "shell/process.hpp"
#include "shell/renderer.hpp"
#include "startup/data_folder_lock.hpp"
#include "startup/startup.hpp"
#include "startup/test_services.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"
#include "util/app.hpp"
#include "util/fault.hpp"

namespace vq::shell {

Shell* g_shell = nullptr;

[[noreturn]] void end_process(int code) {
  if (g_shell && g_shell->window) {
    capture_window_state(GTK_WINDOW(g_shell->window), g_shell->state);
    save_window_state(g_shell->state_file, g_shell->state);
  }
  if (g_shell) clipboard_hand_over(g_shell->executable);
  std::fflush(nullptr);
  _exit(code);
}

namespace {

AppContext generate_app_context() {
  AppContext c;
  c.config = config::app_config();
  c.assets = &embedded_ui();
  c.acl = &config::AllowList::program();
  c.policy = page_policy(*c.assets);
  return c;
}

// The shell's own modules (the plugin calls) beside the commands.
bool handle_plugin(commands::CommandCall& call) { return g_shell->plugins->handle(call); }

// ---- Start-up ----------------------------------------------------------------

gboolean on_setup_done(gpointer) {
  g_shell->channel->release();
  return G_SOURCE_REMOVE;
}

gboolean on_first_ready(gpointer) {
  // The page is requested first; the start-up hook (database and migrations)
  // runs meanwhile on a thread of its own. No command is served before it has
  // registered the shared states: the channel holds the page's calls until
  // then and serves them on this loop, in order.
  create_main_window();
  // Test builds only: the services named by the test's file, before the
  // set-up reads them.
  startup::apply_test_services(*g_shell->app);
  startup::setup_app_in_background(g_shell->app, [] { g_main_context_invoke(nullptr, &on_setup_done, nullptr); });
  return G_SOURCE_REMOVE;
}

// ---- One program per session ------------------------------------------------

// The refusal of a start that finds the data folder held by another process
// (a session without a message bus, where the application cannot be unique):
// in a message of its own, then the process ends having written nothing.
[[noreturn]] void refuse_start(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmoranquist");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::fflush(nullptr);
  _exit(1);
}

// The first activation of the session's one instance: the shell, its window
// and the store. `restarting`: the new process of a restart, whose old one is
// ending meanwhile.
void start_shell(GtkApplication* application, bool restarting) {
  if (auto held = startup::hold_data_folder(startup::app_data_folder(),
                                            restarting ? startup::kDataLockWaitRestart : startup::kDataLockWait);
      !held) {
    refuse_start(held.error());
  }
  // Only with the data folder held (a start refused above may find the
  // program of the running one installing an update), and before anything
  // reads the program's folder: finish what an update that was cut short
  // left behind (or put the previous version back).
  updater::recover_install_folder(executable_at_startup().parent_path());

  auto* shell = new Shell();
  shell->application = application;
  shell->app = std::make_shared<util::AppHandle>();
  shell->channel = std::make_unique<CommandChannel>(shell->app, make_channel_key(), &handle_plugin);
  shell->channel->hold();
  shell->state_file = startup::app_data_folder() / std::string(kWindowStateFile);
  shell->executable = executable_at_startup();
  shell->dialogs = make_gtk_dialog_layer([] { return g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr; });
  shell->plugins = std::make_unique<Plugins>(
      shell->dialogs,
      make_gtk_window_host(GtkHostHooks{
          .save_state =
              [] {
                if (!g_shell->window) return;
                capture_window_state(GTK_WINDOW(g_shell->window), g_shell->state);
                save_window_state(g_shell->state_file, g_shell->state);
              },
          .restore_state =
              [] {
                if (g_shell->window) {
                  restore_saved_window_state(GTK_WINDOW(g_shell->window), g_shell->state_file, g_shell->state);
                }
              },
          .end_process = [](int code) { end_process(code); },
          .channel_message = &deliver_channel_message,
      }),
      PluginSettings{shell->executable,
                     std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                         "." + std::to_string(webkit_get_micro_version()),
                     std::make_shared<updater::Updater>(updater::program_updater_settings(shell->executable))});
  const char* report = std::getenv("VQ_STARTUP_REPORT");
  shell->report_startup = report && std::string(report) == "1";
  g_shell = shell;

  // The application context is built on a thread of its own with a large stack.
  std::optional<AppContext> slot;
  startup::run_on_context_thread([&slot] { slot = generate_app_context(); });
  shell->context = std::move(*slot);
  g_idle_add(&on_first_ready, nullptr);
}

// Every start in the session reaches the one instance here: the first builds
// the shell, a later one (the second process has ended already) brings the
// window to the user.
void on_activate(GApplication* application, gpointer) {
  static bool started = false;
  if (started) {
    bring_main_window_to_user();
    return;
  }
  started = true;
  g_application_hold(application);  // the process ends by end_process alone
  start_shell(GTK_APPLICATION(application), (g_application_get_flags(application) & G_APPLICATION_REPLACE) != 0);
}

// A restart's new process has taken the session's name over: this one saves
// the window's state and ends.
gboolean on_name_lost(GApplication*, gpointer) { end_process(0); }

}  // namespace

[[noreturn]] void run(bool restarting) {
  startup::install_panic_log_hook();
  // Before any web process starts: no DMABUF renderer without a GPU, and the
  // script engine's compilers only for code that stays hot.
  choose_web_renderer();
  choose_script_engine_thresholds();
  gtk_disable_setlocale();  // main has set it, with numbers in the "C" form
  // The launcher entry's name is the program's, in both halves of WM_CLASS,
  // so that the desktop pairs the window with its entry and its icon.
  const std::string identifier(util::kAppIdentifier);
  g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    util::fault("error while running the application: no se puede abrir la pantalla (¿falta DISPLAY?)");
  }
  gdk_set_program_class(identifier.c_str());  // after the toolkit's start, which sets its own
  // One instance per session, by the launcher entry's application id on the
  // session bus: a second start hands its activation to the first and ends.
  // A restart's new process takes the name over from the old one.
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_ALLOW_REPLACEMENT |
                                                    (restarting ? G_APPLICATION_REPLACE : G_APPLICATION_DEFAULT_FLAGS));
  GtkApplication* application = gtk_application_new(identifier.c_str(), flags);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(application, "name-lost", G_CALLBACK(on_name_lost), nullptr);
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  // A start that handed its activation over (or could not) ends here; the
  // instance itself ends by end_process.
  if (g_shell) end_process(status);
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace vq::shell
