// velmoranquist-telemetry-mock: the telemetry API mock of tests/mocks as a
// program of its own, for the suites that drive the harness. Its first line
// of output is one JSON object:
//   {"base": "https://127.0.0.1:P", "ca_file": PATH, "control": "http://127.0.0.1:Q"}
// "base" and "ca_file" are what the harness takes as --telemetry-base and
// --ca-file. The control address (plain HTTP, loopback only) serves:
//   GET  /requests      every request received, in order (JSON array)
//   GET  /tokens        the tokens issued by registrations
//   POST /script        {"path", "status", "body"}: answer that path so
//   POST /clear-script  {"path"}
//   POST /forget        refuse every token issued so far
// It runs until it is ended.
#include "telemetry_mock.hpp"

#include <httplib.h>

#include <iostream>

#include "test_pki.hpp"
#include "util/json.hpp"

namespace {

using vq::json::Json;

Json to_json(const vq::mocks::TelemetryRequest& r) {
  Json o = Json::object();
  o["method"] = r.method;
  o["path"] = r.path;
  o["authorization"] = r.authorization;
  o["content_type"] = r.content_type;
  o["user_agent"] = r.user_agent;
  o["query"] = r.query;
  o["body"] = r.body;
  o["install_id"] = r.install_id;
  o["status"] = r.status;
  return o;
}

}  // namespace

int main() {
  const auto& pki = vq::mocks::test_pki();
  vq::mocks::TelemetryMock mock(pki);

  httplib::Server control;
  // One request per connection: a kept connection that the server closes when
  // it has been idle for its time-out can meet the test's next request on a
  // busy machine, which then fails with "other side closed".
  control.set_keep_alive_max_count(1);
  auto send = [](httplib::Response& res, const Json& value) {
    res.set_content(vq::json::write_compact(value), "application/json");
  };
  control.Get("/requests", [&](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& r : mock.requests()) list.push_back(to_json(r));
    send(res, list);
  });
  control.Get("/tokens", [&](const httplib::Request&, httplib::Response& res) { send(res, mock.issued_tokens()); });
  control.Post("/script", [&](const httplib::Request& req, httplib::Response& res) {
    auto doc = vq::json::parse_strict(req.body);
    if (!doc || !doc->is_object() || !doc->contains("path")) {
      res.status = 400;
      return;
    }
    vq::mocks::TelemetryReply reply;
    reply.status = doc->value("status", 200);
    reply.body = doc->value("body", std::string());
    mock.script((*doc)["path"].get<std::string>(), std::move(reply));
    send(res, true);
  });
  control.Post("/clear-script", [&](const httplib::Request& req, httplib::Response& res) {
    auto doc = vq::json::parse_strict(req.body);
    if (!doc || !doc->is_object() || !doc->contains("path")) {
      res.status = 400;
      return;
    }
    mock.clear_script((*doc)["path"].get<std::string>());
    send(res, true);
  });
  control.Post("/forget", [&](const httplib::Request&, httplib::Response& res) {
    mock.forget_installs();
    send(res, true);
  });

  const int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "velmoranquist-telemetry-mock: no port\n";
    return 1;
  }
  std::cout << vq::json::write_compact(Json{{"base", mock.base_url()},
                                            {"ca_file", pki.ca_file.string()},
                                            {"control", "http://127.0.0.1:" + std::to_string(port)}})
            << std::endl;
  control.listen_after_bind();
  return 0;
}
