// The maker's update server for tests: serves files (the manifest and the
// packages) over HTTPS on 127.0.0.1 with the test authority's certificate, or
// over plain HTTP for the tests that check such an address is refused. A
// path can be made to stall (its request waits until the server stops) or to
// redirect.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.hpp"

namespace httplib {
class Server;
}

namespace vq::mocks {

class UpdateServer {
 public:
  // HTTPS with the test authority's server certificate; `plain` listens
  // without TLS.
  explicit UpdateServer(const TestPki& pki, bool plain = false);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "https://127.0.0.1:{port}{path}" (http: for a plain server).
  std::string url(const std::string& path) const;

  void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
  // Requests of the path get no answer until the server stops.
  void stall(const std::string& path);
  // Requests of the path are sent on with 302 to `location`.
  void redirect(const std::string& path, std::string location);

  // The paths requested so far, in order.
  std::vector<std::string> requests() const;
  std::size_t requests_of(const std::string& path) const;

 private:
  struct Entry {
    std::string body, content_type, location;
    bool stall = false;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool plain_ = false;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> requests_;
};

}  // namespace vq::mocks
