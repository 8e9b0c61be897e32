/*
 * Answers GET requests on a loopback port from a table of paths that a test can change while the
 * server runs. The handler runs on the HTTP library's threads, so mutex_ guards the table, the
 * request log and the stop flag. The constructor returns once the server is running; the
 * destructor first wakes stalled requests, then stops the server and joins its thread.
 */
#include "update_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace vq::mocks {

UpdateServer::UpdateServer(const TestPki& pki, bool plain) : plain_(plain) {
  if (plain) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  }
  if (!server_->is_valid()) throw std::runtime_error("update server: certificate not usable");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Entry entry;
    bool found = false;
    {
      // The entry is copied so that the lock can end with this block: the stall branch below locks
      // the same mutex again. The path is logged before the lookup, so a request answered with 404
      // counts too.
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      const auto it = entries_.find(req.path);
      if (it != entries_.end()) {
        entry = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("no existe", "text/plain");
      return;
    }
    if (entry.stall) {
      std::unique_lock lock(mutex_);
      stop_cv_.wait(lock, [this] { return stopping_; });
      res.status = 503;
      return;
    }
    if (!entry.location.empty()) {
      res.status = 302;
      res.set_header("Location", entry.location);
      return;
    }
    res.status = 200;
    res.set_content(entry.body, entry.content_type);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("update server: no port");
  // listen_after_bind() blocks until stop(), hence the thread of its own. The port is already
  // known from the bind.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lock(mutex_);
    // Has to be set before the join below: the library waits for running handlers, and a stalled
    // one leaves its wait only once this is true.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
  return std::string(plain_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::serve(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  // Replaces whatever the path had before, a stall or a redirect included.
  entries_[path] = Entry{std::move(body), std::move(content_type), {}, false};
}

void UpdateServer::stall(const std::string& path) {
  std::lock_guard lock(mutex_);
  entries_[path] = Entry{{}, {}, {}, true};
}

void UpdateServer::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  entries_[path] = Entry{{}, {}, std::move(location), false};
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t UpdateServer::requests_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r == path;
  return n;
}

}  // namespace vq::mocks
