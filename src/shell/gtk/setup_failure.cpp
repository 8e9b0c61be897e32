/*
 * The registered handler passes a failure's text to the main loop in a Shown on its own stack and
 * blocks on that object's promise until the dialog there has been answered.
 */
#include "shell/gtk/setup_failure.hpp"

#include <gtk/gtk.h>

#include <future>
#include <string>

#include "shell/gtk/instance.hpp"
#include "startup/startup.hpp"

namespace vq::shell {

namespace {

struct Shown {
  std::string text;
  std::promise<void> closed;
};

// The program's window, when it shows already: the message stands over it.
GtkWindow* shown_main_window() {
  if (!g_shell || !g_shell->window || !gtk_widget_get_visible(g_shell->window)) return nullptr;
  return GTK_WINDOW(g_shell->window);
}

gboolean show_on_main_loop(gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  // The text goes in through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(shown_main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                             "%s", shown->text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmoranquist");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cerrar", GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // This wakes the waiting thread, whose return destroys Shown, so nothing may touch `shown`
  // afterwards.
  shown->closed.set_value();
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_setup_failures_in_a_window() {
  startup::set_setup_failure_window([](const std::string& text) {
    Shown shown{text, {}};
    auto closed = shown.closed.get_future();
    g_main_context_invoke(nullptr, &show_on_main_loop, &shown);
    closed.wait();
  });
}

}  // namespace vq::shell
