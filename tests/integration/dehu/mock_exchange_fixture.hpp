// A DEHú client talking to the mock over HTTPS, signing with the test PKI's
// key files, and a scratch folder for what it saves.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dehu/config.hpp"
#include "dehu/targets.hpp"
#include "dehu_mock.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace vq::test {

class MockExchangeTest : public ::testing::Test {
 protected:
  MockExchangeTest() { setenv("no_proxy", "127.0.0.1,localhost", 1); }

  // A holder with the test PKI's certificates of these names, in this order.
  dehu::DehuTarget target(const std::vector<std::string>& names, std::string nombre = "Titular") {
    dehu::DehuTarget t{"NIF:12345678Z", " 12345678z ", std::move(nombre), {}};
    for (const auto& n : names) t.certs.push_back(pki.holder(n).signer());
    return t;
  }

  // operation + holder name of each request, in order; every request must
  // carry a valid signature.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : mock.requests()) {
      EXPECT_TRUE(r.signature_valid) << r.verify_output;
      EXPECT_EQ(r.problem, "");
      for (const auto& h : pki.holders)
        if (h.fingerprint == r.token_fingerprint) out.push_back(r.operation + ":" + h.name);
    }
    return out;
  }

  const mocks::TestPki& pki = mocks::test_pki();
  mocks::DehuMock mock{pki};
  dehu::DehuClient client{mock.config(), mocks::key_file_signer(pki)};
  TempDir dir;
};

}  // namespace vq::test
