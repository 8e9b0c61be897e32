// Test doubles of the desktop's D-Bus services that the shell talks to: the
// notification service (org.freedesktop.Notifications) and the file manager
// (org.freedesktop.FileManager1), on a private message bus that a test starts
// for itself. Every call they receive is recorded as one JSON object.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

// A dbus-daemon of its own (no service activation), ended with the object.
class PrivateBus {
 public:
  // Writes the bus configuration into the folder, starts the daemon with it and blocks until the
  // daemon has printed its address. The socket is created in the same folder. The policy lets any
  // client own any name, which the doubles need for the well-known names they take.
  explicit PrivateBus(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto conf = folder / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << folder.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    // Must stay a named variable: argv points into its buffer until the spawn call returns.
    const std::string conf_arg = "--config-file=" + conf.string();
    // --nofork keeps the daemon our direct child, so pid_ is the process to end. --print-address=1
    // sends the address to its standard output, the pipe read below.
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>(conf_arg.c_str()),
                     const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
    gint out = -1;
    GError* error = nullptr;
    // Without DO_NOT_REAP_CHILD, GLib would not leave the child for the destructor's waitpid.
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      std::string text = error ? error->message : "dbus-daemon";
      g_clear_error(&error);
      throw std::runtime_error(text);
    }
    // Reads byte by byte up to the newline. A daemon that quits early closes the pipe, which also
    // ends the loop and leaves the address empty.
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out);
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
  }
  // Waiting after the signal leaves no zombie and means the daemon has gone on return. Clients of
  // the bus should be destroyed first, as happens when they are declared after it.
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// Runs the services on a thread with a GLib main loop of its own. That thread appends the calls;
// the test's thread reads copies of them.
class DesktopDouble {
 public:
  // A service that is switched off is neither registered nor named on the bus, so the shell finds
  // it missing.
  struct Options {
    bool notifications = true;
    bool file_manager = true;
    bool body_markup = true;  // the notification service announces "body-markup"
  };

  // Returns once run has reported through the promise; an empty text means success. By then
  // context_ and loop_ are set, which the destructor relies on.
  DesktopDouble(const std::string& address, Options options) : options_(options) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    // The address is copied, because the thread may outlive the caller's string.
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    const std::string failure = started.get();
    if (!failure.empty()) {
      // Joined before throwing: the destructor will not run for a half-built object, and
      // destroying a joinable std::thread ends the program.
      thread_.join();
      throw std::runtime_error(failure);
    }
  }
  ~DesktopDouble() {
    // The quit is queued on the loop's own context instead of called from here. If the thread has
    // reported ready but not yet entered g_main_loop_run, a direct quit would be lost and the join
    // would hang.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // A copy, since the service thread may append at any moment.
  std::vector<nlohmann::json> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `count` calls came in; the calls so far.
  std::vector<nlohmann::json> wait_for(std::size_t count, std::chrono::milliseconds most = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Returns at once if enough calls are already in. A timeout is not an error: the caller gets
    // fewer than `count` and must check the size.
    changed_.wait_for(lock, most, [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  // The order of the interfaces matters: run registers them by index, 0 for notifications and 1
  // for the file manager. GDBus checks incoming arguments against these signatures before on_call,
  // so they must agree with the g_variant_get formats there.
  static constexpr const char* kXml =
      "<node>"
      "<interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";

  // Runs on the loop thread for both services. The last branch serves ShowItems and ShowFolders,
  // which share one signature.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DesktopDouble*>(data);
    nlohmann::json call = {{"method", method}};
    GVariant* reply = nullptr;
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The & strings are borrowed from params and not freed, while actions and hints are owned
      // here and released below. The id to replace, the actions and the timeout are read but not
      // recorded.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      // Stays null when the hint is absent or not a string. It points into hints, so it is copied
      // into the JSON before hints is released.
      const gchar* entry = nullptr;
      g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      call.update({{"app_name", app},
                   {"icon", icon},
                   {"summary", summary},
                   {"body", body},
                   {"desktop_entry", entry ? entry : ""}});
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      // Every notification gets the same id, 7.
      reply = g_variant_new("(u)", 7u);
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps_markup[] = {"body", "body-markup", nullptr};
      const gchar* caps_plain[] = {"body", nullptr};
      // The format copies a null-terminated string array, hence the closing nullptr in both lists.
      reply = g_variant_new("(^as)", self->options_.body_markup ? caps_markup : caps_plain);
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      reply = g_variant_new("(ssss)", "double", "velmoranquist-tests", "1", "1.2");
    } else {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      nlohmann::json list = nlohmann::json::array();
      const gchar* uri = nullptr;
      while (g_variant_iter_loop(uris, "&s", &uri)) list.push_back(uri);
      g_variant_iter_free(uris);
      call.update({{"uris", list}, {"startup_id", startup}});
    }
    call["interface"] = interface;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    // The call is listed before the reply goes out, so a client that has its answer can count on
    // finding the call in calls().
    self->changed_.notify_all();
    // reply is still null for the file manager methods, which GDBus sends as an empty result.
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  void run(const std::string& address, std::promise<std::string>& ready) {
    context_ = g_main_context_new();
    // Must come before the objects are registered: GDBus delivers their calls to the context that
    // is the thread's default at that moment.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!bus) {
      // The prefix keeps the text from being empty, which the constructor would take for success.
      ready.set_value(std::string("no bus: ") + (error ? error->message : ""));
      g_clear_error(&error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&DesktopDouble::on_call, nullptr, nullptr, {}};
    std::vector<guint> objects;
    // The object is registered before the name is requested, so whoever sees the name finds the
    // object behind it.
    if (options_.notifications) {
      objects.push_back(g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                          &vtable, this, nullptr, nullptr));
      request_name(bus, "org.freedesktop.Notifications");
    }
    if (options_.file_manager) {
      objects.push_back(g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[1],
                                                          &vtable, this, nullptr, nullptr));
      request_name(bus, "org.freedesktop.FileManager1");
    }
    // Calls that arrive before the loop starts wait in the context and are served once it runs.
    ready.set_value("");
    g_main_loop_run(loop_);
    // Everything is released on the thread that made it, after the destructor's quit has ended the
    // loop.
    for (guint id : objects) g_dbus_connection_unregister_object(bus, id);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Synchronous, with a limit of 5 seconds, so the request has been dealt with before run reports
  // ready.
  static void request_name(GDBusConnection* bus, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  Options options_;
  // Started in the constructor's body, when the members declared below it already exist.
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards calls_; changed_ is signalled after each append.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> calls_;
};

}  // namespace vq::test
