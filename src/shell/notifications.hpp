// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications). A desktop without that service loses the
// notification; the caller is never failed for it.
#pragma once

#include <optional>
#include <string>

namespace vq::shell {

struct DesktopNotification {
  std::string title;
  std::string body;
};

// What the service answered: its id for the notification, or nullopt when no
// service took it (no bus, no service, a refusal). Blocks for at most a few
// seconds; call it off the main loop.
std::optional<unsigned> send_desktop_notification(const DesktopNotification& n);

// The body as the service shows it: escaped when the service reads markup in
// bodies, so that "<" and "&" in names stay text.
std::string notification_body(const std::string& body, bool service_reads_markup);

}  // namespace vq::shell
