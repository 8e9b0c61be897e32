/*
 * In builds with VQ_TEST_HOOKS, registers a DEHú client and a telemetry configuration that start
 * from the build's defaults and take the values of a JSON file. services_file decides whether the
 * file counts at all, and text_of then picks single keys from it. Other builds get an empty
 * function and a false answer under the same names, so callers need no conditions of their own.
 */
#include "startup/test_services.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "dehu/config.hpp"
#include "dehu/store_signer.hpp"
#include "platform/files.hpp"
#include "telemetry/config.hpp"
#include "util/json.hpp"

namespace vq::startup {

#ifdef VQ_TEST_HOOKS
namespace {

std::optional<json::Json> services_file() {
  const char* file = std::getenv("VQ_TEST_SERVICES");
  if (!file || !*file) return std::nullopt;
  struct stat st {};
  // The mask 022 is the write bit of group and others: mode 0644 passes, 0664 does not.
  if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  platform::ReadOptions options;
  options.max_size = 64 * 1024;
  options.owned_by_user = true;
  auto text = platform::read_text_file(file, options);
  if (!text) return std::nullopt;
  // With exceptions off, bad text gives a discarded value, which the next line tests.
  auto json = json::Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::optional<std::string> text_of(const json::Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void apply_test_services(util::AppHandle& app) {
  const auto services = services_file();
  if (!services) return;

  dehu::DehuConfig dehu = dehu::dehu_config_default();
  if (auto v = text_of(*services, "dehu_base")) dehu.ws_base = *v;
  if (auto v = text_of(*services, "dehu_action_base")) dehu.soap_action_base = *v;
  if (auto v = text_of(*services, "dehu_ns_base")) dehu.ns_base = *v;
  // A negative, fractional or quoted value is not an unsigned number and leaves the default
  // timeout; 1500 gives a second and a half.
  if (const auto it = services->find("dehu_timeout_ms"); it != services->end() && it->is_number_unsigned()) {
    dehu.timeout = std::chrono::milliseconds(it->get<unsigned>());
  }
  // Assigned without a condition, unlike the addresses above: a missing key sets the field to none
  // whatever the default held.
  dehu.ca_file = text_of(*services, "dehu_ca_file");
  app.manage<dehu::DehuClient>(
      std::make_shared<dehu::DehuClient>(dehu::DehuClient{std::move(dehu), dehu::store_request_signer()}));

  auto telemetry = std::make_shared<telemetry::TelemetryConfig>(telemetry::telemetry_config_default());
  if (auto v = text_of(*services, "telemetry_base")) telemetry->base = *v;
  telemetry->ca_file = text_of(*services, "telemetry_ca_file");
  app.manage(telemetry);
}

bool test_services_honoured() { return true; }
#else
void apply_test_services(util::AppHandle&) {}

bool test_services_honoured() { return false; }
#endif

}  // namespace vq::startup
