/*
 * Sends a title and body to the session bus's notification service with synchronous D-Bus calls.
 * It first asks the service for its capabilities, because the answer decides whether the body is
 * escaped, then sends the text and returns the id from the reply. A missing bus or reply ends in
 * nullopt. Each method call has its own timeout, so a slow service can use it up twice.
 */
#include "shell/notifications.hpp"

#include <gio/gio.h>

#include "util/app.hpp"
#include "util/text.hpp"

namespace vq::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 5000;

bool reads_body_markup(GDBusConnection* bus) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  // No answer counts as no markup, so the body then goes out unescaped.
  if (!reply) return false;
  bool markup = false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

std::string notification_body(const std::string& body, bool service_reads_markup) {
  // D-Bus strings must be valid UTF-8, so bad bytes are dealt with before either path.
  std::string text = util::utf8_lossy(body);
  // With markup "A < B" goes out as "A &lt; B"; a service that reads none would show the entity
  // itself.
  if (!service_reads_markup) return text;
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

std::optional<unsigned> send_desktop_notification(const DesktopNotification& n) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  const std::string title = util::utf8_lossy(n.title);
  const std::string body = notification_body(n.body, reads_body_markup(bus));
  const std::string app(util::kAppIdentifier);  // the calls below take a C string

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app.c_str()));
  // g_variant_new consumes both builders and the call takes over the floating tuple, so neither is
  // released here. The 0 replaces no earlier notification; -1 leaves the expiry to the service.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, kService, "Notify",
                                  g_variant_new("(susssasa{sv}i)", "Velmoranquist", 0u, app.c_str(), title.c_str(),
                                                body.c_str(), &actions, &hints, -1),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

}  // namespace vq::shell
