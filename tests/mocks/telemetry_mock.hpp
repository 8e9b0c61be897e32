// The maker's telemetry API on 127.0.0.1 over HTTPS for tests: it registers
// installations (each with a token of its own), checks the bearer token of
// every other request, records every request as it arrived, and answers as
// the test scripted it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/config.hpp"
#include "test_pki.hpp"
#include "util/json.hpp"

namespace httplib {
class SSLServer;
}

namespace vq::mocks {

struct TelemetryRequest {
  std::string method;
  std::string path;
  std::string authorization;  // the header as sent
  std::string content_type;
  std::string user_agent;
  std::string query;  // "" when the address had none
  std::string body;
  std::string install_id;  // the installation whose token came with it; "" when none or unknown
  int status = 0;          // what the mock answered

  // The body parsed (null when it is not JSON).
  json::Json json() const;
};

struct TelemetryReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // A long reply that is never held in memory: the body followed by `filler`
  // spaces, sent chunked with no length; or, when `held`, a Content-Length of
  // both of which only the body comes, the rest never before the mock stops.
  std::uint64_t filler = 0;
  bool held = false;
};

class TelemetryMock {
 public:
  explicit TelemetryMock(const TestPki& pki);
  ~TelemetryMock();
  TelemetryMock(const TelemetryMock&) = delete;
  TelemetryMock& operator=(const TelemetryMock&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:{port}"
  // The mock's address and authority, with a time-out for the reply.
  telemetry::TelemetryConfig config(std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) const;

  // Replaces the answer to a path (any method) until cleared; the request is
  // still recorded, its token not checked.
  void script(std::string path, TelemetryReply reply);
  void clear_script(const std::string& path);
  // Holds the answer to a path this long (ended early when the mock stops).
  void delay(std::string path, std::chrono::milliseconds wait);

  // An installation registered elsewhere, whose token the mock accepts.
  void add_install(std::string install_id, std::string token);
  // Forgets every installation: their tokens are refused (401) from now on.
  void forget_installs();

  std::vector<TelemetryRequest> requests() const;
  std::vector<TelemetryRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // The tokens issued by registrations, in order.
  std::vector<std::string> issued_tokens() const;

 private:
  TelemetryReply answer(TelemetryRequest& request);

  const TestPki& pki_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, TelemetryReply> scripts_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::string> installs_;  // token -> install id
  std::vector<std::string> issued_;
  std::vector<TelemetryRequest> requests_;
};

}  // namespace vq::mocks
