/*
 * Supplies the default telemetry settings, where only the base address is set and the rest keeps
 * its declared defaults, and the User-Agent text.
 */
#include "telemetry/config.hpp"

#include "util/app.hpp"

namespace vq::telemetry {

namespace {
// The maker's telemetry service.
constexpr std::string_view kDefaultBase = "https://telemetria.marlowquendisvar.es";
}  // namespace

TelemetryConfig telemetry_config_default() {
  TelemetryConfig c;
  c.base = kDefaultBase;
  return c;
}

std::string telemetry_user_agent() {
  return std::string(util::kAppName) + "/" + std::string(util::kAppVersion) + " (" + std::string(util::kAppOs) + ")";
}

}  // namespace vq::telemetry
