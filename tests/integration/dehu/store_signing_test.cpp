// Requests signed through a certificate store, checked by the mock's xmlsec1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dehu/soap_exchange.hpp"
#include "dehu/store_signer.hpp"
#include "dehu_mock.hpp"
#include "store_fixture.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

using namespace vq;
using namespace vq::dehu;

namespace {

// A key imported into a store must produce a signature that the mock accepts, and a certificate
// absent from the store must fail before anything is sent.
TEST(StoreSigning, RequestSignedWithAnInstalledCertificateVerifies) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  const auto& pki = mocks::test_pki();
  const auto& a = pki.holder("a");
  test::TestStores stores;
  // The backends are held in a shared pointer because the test imports through them and the signer
  // later looks up the key in the same set.
  auto backends = std::make_shared<store::StoreBackends>(stores.backends());
  const std::string bytes = test::read_file(a.p12_file);
  const auto installed = (*backends)[0]->store_import_pfx(util::as_bytes(bytes), mocks::kHolderP12Password);
  ASSERT_TRUE(installed) << installed.error().display();
  // The import returns the fingerprint under which the certificate can be found. The lookup below
  // relies on it matching the one in the test PKI.
  ASSERT_EQ(*installed, a.fingerprint);

  mocks::DehuMock mock(pki);
  DehuClient client{mock.config(), store_request_signer(backends)};
  // The fingerprint in lower case names the same certificate.
  const SignerCert cert{util::ascii_lowercase(a.fingerprint), a.der};
  const auto r = soap_exchange(client, DehuOperation::Localiza, {{"nifTitular", "12345678Z"}}, cert);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_TRUE(mock.requests()[0].signature_valid) << mock.requests()[0].verify_output;

  const auto& b = pki.holder("b");
  // Holder b was not imported, so signing fails. The error names the fingerprint sought, and the
  // request count stays at one because nothing reached the mock.
  const auto missing = soap_exchange(client, DehuOperation::Localiza, {{"nifTitular", "1"}}, b.signer());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "no se ha podido firmar la petición con la clave del certificado: no se ha encontrado ningún certificado "
            "con huella " +
                b.fingerprint);
  EXPECT_EQ(mock.request_count(), 1u);
}

}  // namespace
