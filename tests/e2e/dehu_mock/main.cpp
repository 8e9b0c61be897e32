// velmoranquist-dehu-mock: the project's DEHú mock as a program of its own,
// for tests that drive the real core from outside (the browser tests and the
// harness). It serves the web service over HTTPS on 127.0.0.1, verifying
// every request's signature with xmlsec1, and a control interface over plain
// HTTP on 127.0.0.1:
//
//   velmoranquist-dehu-mock [--no-verify]
//
//   POST /script    a JSON script (dehu_mock_script.hpp) replaces the rules
//   GET  /requests  the requests received so far, oldest first
//   POST /realizadas the delivered items, documents and annexes it serves
//                   (dehu_mock_realizadas.hpp)
//   POST /reset     forgets the rules, the delivered items and the requests
//
// Its first line of output is one JSON object: "base", "action_base",
// "ns_base" and "ca_file" (what a client needs to reach the service),
// "control" (the control address) and "holders" (the test certificates:
// name, nif, fingerprint, der_file, cert_file, key_file). It ends at the end
// of its standard input.
#include <httplib.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "dehu_mock.hpp"
#include "dehu_mock_realizadas.hpp"
#include "dehu_mock_script.hpp"
#include "test_pki.hpp"

int main(int argc, char** argv) {
  bool verify = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-verify") {
      verify = false;
    } else {
      std::cerr << "uso: velmoranquist-dehu-mock [--no-verify]\n";
      return 2;
    }
  }
  const auto& pki = vq::mocks::test_pki();
  vq::mocks::DehuMock mock(pki, false, verify);
  vq::mocks::RealizadasService realizadas;
  realizadas.attach(mock);

  httplib::Server control;
  // One request per connection: a kept connection that the server closes when
  // it has been idle for its time-out can meet the test's next request on a
  // busy machine, which then fails with "other side closed".
  control.set_keep_alive_max_count(1);
  control.Post("/script", [&mock](const httplib::Request& req, httplib::Response& res) {
    try {
      mock.set_rules(vq::mocks::mock_rules_from_json(nlohmann::ordered_json::parse(req.body)));
      res.set_content("{\"ok\":true}", "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(nlohmann::ordered_json{{"ok", false}, {"error", e.what()}}.dump(), "application/json");
    }
  });
  control.Get("/requests", [&mock](const httplib::Request&, httplib::Response& res) {
    res.set_content(vq::mocks::mock_requests_json(mock.requests()).dump(), "application/json");
  });
  control.Post("/realizadas", [&realizadas](const httplib::Request& req, httplib::Response& res) {
    try {
      realizadas.set(vq::mocks::realizadas_script_from_json(nlohmann::ordered_json::parse(req.body)));
      res.set_content("{\"ok\":true}", "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(nlohmann::ordered_json{{"ok", false}, {"error", e.what()}}.dump(), "application/json");
    }
  });
  control.Post("/reset", [&mock, &realizadas](const httplib::Request&, httplib::Response& res) {
    mock.set_rules({});
    realizadas.clear();
    mock.clear_requests();
    res.set_content("{\"ok\":true}", "application/json");
  });
  const int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "velmoranquist-dehu-mock: no se puede escuchar en 127.0.0.1\n";
    return 1;
  }
  std::thread serving([&control] { control.listen_after_bind(); });

  const auto config = mock.config();
  nlohmann::ordered_json holders = nlohmann::ordered_json::array();
  for (const auto& h : pki.holders) {
    const std::string der_file = (pki.folder / (h.name + ".der")).string();
    holders.push_back({{"name", h.name},
                       {"nif", h.nif},
                       {"fingerprint", h.fingerprint},
                       {"der_file", der_file},
                       {"cert_file", h.cert_file.string()},
                       {"key_file", h.key_file.string()}});
  }
  const nlohmann::ordered_json hello{{"base", config.ws_base},
                                     {"action_base", config.soap_action_base},
                                     {"ns_base", config.ns_base},
                                     {"ca_file", config.ca_file.value_or("")},
                                     {"control", "http://127.0.0.1:" + std::to_string(port)},
                                     {"holders", holders}};
  std::cout << hello.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  control.stop();
  serving.join();
  return 0;
}
