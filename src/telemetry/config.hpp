// Where the telemetry client sends its requests, and how: the address of the
// maker's telemetry API (a build setting, not a field of the settings), the
// four request paths and the HTTP settings of one request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vq::telemetry {

inline constexpr std::string_view kRegisterPath = "/v1/installs";
inline constexpr std::string_view kProfilePath = "/v1/installs/me";
inline constexpr std::string_view kPingPath = "/v1/ping";
inline constexpr std::string_view kErrorsPath = "/v1/errors";

struct TelemetryConfig {
  std::string base;                           // "https://" origin, no path, no trailing slash
  std::optional<std::string> ca_file;         // trusted authorities replacing the system's (tests)
  std::chrono::milliseconds timeout{20'000};  // for the reply's head, and again for its body
};

// The build's configuration.
TelemetryConfig telemetry_config_default();

// "Velmoranquist/{version} ({os})".
std::string telemetry_user_agent();

}  // namespace vq::telemetry
