/*
 * Runs an HTTPS server on the loopback address that plays the telemetry service: it registers
 * installs, checks their tokens, answers profile, ping and error reports, and records what it
 * receives. The handler set up in the constructor copies each request, lets answer choose the
 * reply under the mutex, and sends it after any delay set for the path. A scripted reply goes
 * before the built-in checks. Tests change scripts, delays and installs under the same mutex while
 * the server runs. The destructor wakes waiting replies before it stops the server.
 */
#include "telemetry_mock.hpp"

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "util/bytes.hpp"

namespace vq::mocks {

namespace {
constexpr std::string_view kBearer = "Bearer ";
}  // namespace

// A body that fails strict parsing gives a default Json instead of throwing; the raw text stays in
// `body`.
json::Json TelemetryRequest::json() const {
  auto parsed = json::parse_strict(body);
  return parsed ? *parsed : json::Json();
}

TelemetryMock::TelemetryMock(const TestPki& pki) : pki_(pki) {
  server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  // The server's constructor does not throw on a bad certificate or key, so it is asked here.
  if (!server_->is_valid()) throw std::runtime_error("telemetry mock: certificate not usable");
  server_->set_payload_max_length(16 * 1024 * 1024);
  // Runs on the server's worker threads, so several requests can be in here at once.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    TelemetryRequest r;
    r.method = req.method;
    r.path = req.path;
    r.authorization = req.get_header_value("Authorization");
    r.content_type = req.get_header_value("Content-Type");
    r.user_agent = req.get_header_value("User-Agent");
    // The path holds no query, so it is cut from the raw target: "/a?x=1" gives "x=1".
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    std::chrono::milliseconds wait{0};
    TelemetryReply reply;
    {
      // One lock covers choosing the reply and recording the request, so the record follows the
      // order in which tokens were issued. A test can see a request here before its client has the
      // reply.
      std::lock_guard lock(mutex_);
      reply = answer(r);
      r.status = reply.status;
      requests_.push_back(r);
      if (const auto d = delays_.find(r.path); d != delays_.end()) wait = d->second;
    }
    if (wait.count() > 0) {
      // A wait on the condition, not a sleep, so the destructor can cut it short. The mutex is
      // free meanwhile and other requests go on.
      std::unique_lock lock(mutex_);
      stop_cv_.wait_for(lock, wait, [this] { return stopping_; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.filler != 0) {
      // Shared, because the providers below run after this handler has returned and its locals are
      // gone.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const std::uint64_t total = body->size() + reply.filler;
      // A held reply announces the full length, sends the body and then stalls until the mock is
      // destroyed. With a body of 2 bytes and a filler of 10, the client is told 12 and gets 2.
      if (reply.held) {
        res.set_content_provider(total, reply.content_type,
                                 [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset < body->size())
                                     return sink.write(body->data() + offset, body->size() - offset);
                                   std::unique_lock lock(mutex_);
                                   stop_cv_.wait(lock, [this] { return stopping_; });
                                   // Returning false breaks off the transfer, as the announced
                                   // length can no longer be met.
                                   return false;
                                 });
      } else {
        // Here the filler really is sent, as spaces after the body and without an announced
        // length. A JSON body stays valid, since trailing blanks are allowed.
        auto sent = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(reply.content_type, [body, sent, total](std::size_t, httplib::DataSink& sink) {
          static const std::string kSpaces(64 * 1024, ' ');
          if (*sent >= total) {
            sink.done();
            return true;
          }
          std::string_view chunk = *sent < body->size() ? std::string_view(*body).substr(*sent) : kSpaces;
          // Trims the last block: with an empty body and a filler of 100,000 the chunks are 65,536
          // and 34,464 bytes.
          chunk = chunk.substr(0, std::min<std::uint64_t>(chunk.size(), total - *sent));
          *sent += chunk.size();
          return sink.write(chunk.data(), chunk.size());
        });
      }
      return;
    }
    // With both empty nothing is set, so a 204 goes out without a content type.
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
  };
  // One handler takes every path, so requests to unknown ones are recorded too and get their 404
  // from answer.
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Get(".*", handle);
  server_->Delete(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("telemetry mock: no port");
  // The port is bound before the thread starts. The constructor then waits until the server runs,
  // so a client can connect as soon as it returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TelemetryMock::~TelemetryMock() {
  {
    // Set under the mutex so that a handler about to wait cannot miss the wake-up. A held reply
    // that was not woken would keep its worker busy and the join below would hang.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Called with the mutex held.
TelemetryReply TelemetryMock::answer(TelemetryRequest& r) {
  // Done before the scripts are looked at, so the recorded request names its install even when the
  // reply is scripted.
  if (r.authorization.starts_with(kBearer)) {
    const auto it = installs_.find(r.authorization.substr(kBearer.size()));
    if (it != installs_.end()) r.install_id = it->second;
  }
  // Applies whatever the method, token or body, and stays until it is cleared or replaced.
  if (const auto s = scripts_.find(r.path); s != scripts_.end()) return s->second;

  auto error = [](int status, std::string_view what) {
    return TelemetryReply{status, json::write_compact(json::Json{{"error", what}}), "application/json"};
  };
  const bool known_path = r.path == telemetry::kRegisterPath || r.path == telemetry::kProfilePath ||
                          r.path == telemetry::kPingPath || r.path == telemetry::kErrorsPath;
  // The checks run in a fixed order: path, method, content type, body, then token. A request with
  // both a broken body and an unknown token therefore gets 400, not 401.
  if (!known_path) return error(404, "no such path");
  const std::string_view method = r.path == telemetry::kProfilePath ? "PUT" : "POST";
  if (r.method != method) return error(405, "method");
  // A prefix match, so parameters such as a charset may follow.
  if (!r.content_type.starts_with("application/json")) return error(415, "content-type");
  const auto body = json::parse_strict(r.body);
  if (!body || !body->is_object()) return error(400, "body");

  if (r.path == telemetry::kRegisterPath) {
    if (!r.authorization.empty()) return error(400, "registration carries no token");
    // Numbered by the tokens issued so far, which forget_installs leaves alone, so a number does
    // not come back: the second registration is inst-2 even if the first was forgotten.
    const std::string id = "inst-" + std::to_string(issued_.size() + 1);
    const std::string token = "tok-" + std::to_string(issued_.size() + 1) + "-" + util::random_hex(8);
    installs_[token] = id;
    issued_.push_back(token);
    return TelemetryReply{201, json::write_compact(json::Json{{"install_id", id}, {"token", token}}),
                          "application/json"};
  }
  // A missing, malformed, unknown or forgotten token all end here.
  if (r.install_id.empty()) return error(401, "token");
  if (r.path == telemetry::kProfilePath) return TelemetryReply{204, "", ""};
  return TelemetryReply{202, "{}", "application/json"};
}

std::string TelemetryMock::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Names the test authority's file, so that a client can verify the mock's certificate.
telemetry::TelemetryConfig TelemetryMock::config(std::chrono::milliseconds timeout) const {
  telemetry::TelemetryConfig c;
  c.base = base_url();
  c.ca_file = pki_.ca_file.string();
  c.timeout = timeout;
  return c;
}

void TelemetryMock::script(std::string path, TelemetryReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(path)] = std::move(reply);
}

void TelemetryMock::clear_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  scripts_.erase(path);
}

// A wait of zero turns the delay off again.
void TelemetryMock::delay(std::string path, std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  delays_[std::move(path)] = wait;
}

// Makes a token valid without a registration; it does not appear in issued_tokens. A known token
// moves to the new install.
void TelemetryMock::add_install(std::string install_id, std::string token) {
  std::lock_guard lock(mutex_);
  installs_[std::move(token)] = std::move(install_id);
}

// Tokens handed out before now get 401, as if the service had lost its installs.
void TelemetryMock::forget_installs() {
  std::lock_guard lock(mutex_);
  installs_.clear();
}

std::vector<TelemetryRequest> TelemetryMock::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the exact path, without the query.
std::vector<TelemetryRequest> TelemetryMock::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<TelemetryRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Clears the record only; installs, scripts and delays stay.
void TelemetryMock::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// In order of registration, forgotten ones included.
std::vector<std::string> TelemetryMock::issued_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

}  // namespace vq::mocks
