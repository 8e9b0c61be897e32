// The exchange over real HTTPS on 127.0.0.1 against the DEHú mock, which
// checks every request's signature with xmlsec1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dehu/mime.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/soap_request.hpp"
#include "dehu_mock.hpp"
#include "test_pki.hpp"
#include "util/clock.hpp"

using namespace vq;
using namespace vq::dehu;
using vq::mocks::MockReply;

namespace {

// Turns the attachment's bytes into a string so that it can be compared with the text it was made
// from.
std::string text(const util::Bytes& b) { return std::string(b.begin(), b.end()); }

class Exchange : public ::testing::Test {
 protected:
  // Set once for the whole suite, before any client sends a request, so that a proxy in the
  // environment is not used for the local mock.
  static void SetUpTestSuite() { setenv("no_proxy", "127.0.0.1,localhost", 1); }
  // The test clock outlives a single test, so it is cleared after each one; otherwise later
  // requests would be signed with a stale timestamp.
  void TearDown() override { util::clear_test_clock(); }

  const mocks::TestPki& pki = mocks::test_pki();
  mocks::DehuMock mock{pki};
  // Copied by tests that change its configuration, and built from the mock's, so the mock has to
  // be declared before it.
  DehuClient client{mock.config(), mocks::key_file_signer(pki)};
  SignerCert a = pki.holder("a").signer();
  SignerCert b = pki.holder("b").signer();

  // The standard request most tests repeat; only the certificate and the mock's scripted reply
  // change.
  std::expected<SoapResponse, DehuError> localiza(const SignerCert& cert) {
    return soap_exchange(client, DehuOperation::Localiza, {{"nifTitular", "12345678Z"}, {"tipoEnvio", "2"}}, cert);
  }
};

// Runs through every operation the program knows, so a new one added to kAllOperations is tested
// without changes here. Each reply must have the root element that operation_info gives for it.
TEST_F(Exchange, EveryOperationIsSignedDispatchedAndAccepted) {
  for (const DehuOperation op : kAllOperations) {
    const auto& info = operation_info(op);
    // vacio is empty and must be left out of the envelope: the mock is expected to see nifTitular
    // alone.
    const auto r = soap_exchange(client, op, {{"nifTitular", "12345678Z"}, {"vacio", ""}}, a);
    ASSERT_TRUE(r) << info.name << ": " << r.error().display();
    EXPECT_EQ(xml_local_name(r->reply.name()), info.reply_element);
  }
  const auto requests = mock.requests();
  // One request per operation, so none was retried or skipped.
  ASSERT_EQ(requests.size(), std::size(kAllOperations));
  for (const auto& q : requests) {
    EXPECT_TRUE(q.signature_valid) << q.operation << ": " << q.verify_output;
    EXPECT_TRUE(q.timestamp_valid) << q.operation;
    EXPECT_EQ(q.problem, "") << q.operation;
    EXPECT_EQ(q.token_fingerprint, a.fingerprint);
    EXPECT_EQ(q.reference_uris.size(), 2u);
    EXPECT_EQ(q.content_type, "text/xml; charset=utf-8");
    EXPECT_EQ(q.user_agent, "Velmoranquist/" VQ_VERSION);
    EXPECT_EQ(q.children, (std::vector<std::pair<std::string, std::string>>{{"nifTitular", "12345678Z"}}));
  }
}

// The status alone does not decide. With an error status, a SOAP envelope is still read as the
// service's answer, and anything else is reported as an HTTP failure. With a success status the
// body must be XML.
TEST_F(Exchange, RepliesAreCheckedOverHttps) {
  struct Case {
    const char* name;
    MockReply reply;
    std::string error;  // empty: accepted
  };
  MockReply leading_break = mocks::reply_ok("Localiza");
  leading_break.status = 500;
  // Blanks before the envelope must not hide it from the check made on error statuses.
  leading_break.body = "\r\n  " + leading_break.body;
  // With an error status only a SOAP envelope is the service's answer.
  MockReply no_body{500, "text/xml", "\n<a><b/></a>", {}, {}};
  // It is recognised as an envelope, so the complaint is about its missing body and not about the
  // HTTP status.
  MockReply envelope_no_body{
      500, "text/xml", "<soap:Envelope xmlns:soap=\"urn:x\"><soap:Header/></soap:Envelope>", {}, {}};
  // It starts with an angle bracket like XML does, so a look at the first character would not be
  // enough.
  MockReply html_page{503, "text/html", "<!DOCTYPE html><html><body>Servicio no disponible</body></html>", {}, {}};
  MockReply capital_multipart{500, "Multipart/related; boundary=x", "--x\r\n\r\n--x--", {}, {}};
  MockReply lower_multipart{500, "multipart/related; boundary=x", "no xml", {}, {}};
  MockReply not_xml{200, "text/plain", "hola", {}, {}};
  MockReply strange_type = mocks::reply_ok("Localiza");
  // The two bytes are an ñ in UTF-8; a header value outside ASCII must not make the reply fail.
  strange_type.content_type = "text/xml; charset=\xC3\xB1";
  const std::vector<Case> cases = {
      {"ok", mocks::reply_ok("Localiza"), ""},
      {"leading line break with 500", leading_break, ""},
      {"content type with a non-ASCII byte", strange_type, ""},
      {"fault", mocks::reply_fault("soap:Server", "Error interno"),
       "DEHú ha devuelto un error: soap:Server Error interno"},
      {"rejection", mocks::reply_rejected("Localiza", "4102", "Certificado revocado"),
       "DEHú ha rechazado la consulta (4102): Certificado revocado"},
      {"502 empty", mocks::reply_http_error(502), "no se ha podido conectar con DEHú: HTTP 502 Bad Gateway"},
      {"599 text", mocks::reply_http_error(599, "caído"),
       "no se ha podido conectar con DEHú: HTTP 599 <unknown status code>"},
      {"XML that is no envelope with 500", no_body,
       "no se ha podido conectar con DEHú: HTTP 500 Internal Server Error"},
      {"envelope without Body with 500", envelope_no_body, "respuesta de DEHú no reconocida: sin cuerpo SOAP"},
      {"HTML page with 503", html_page, "no se ha podido conectar con DEHú: HTTP 503 Service Unavailable"},
      {"Multipart with a capital", capital_multipart,
       "no se ha podido conectar con DEHú: HTTP 500 Internal Server Error"},
      {"multipart with 500", lower_multipart, "no se ha podido conectar con DEHú: HTTP 500 Internal Server Error"},
      {"2xx but not XML", not_xml, "respuesta de DEHú no reconocida: XML no válido"},
  };
  for (const auto& c : cases) {
    mock.script("Localiza", "", c.reply);
    const auto r = localiza(a);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Just the beginning is compared, so an error may go on with further detail, such as where
      // the XML breaks.
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.name << ": " << r.error().display();
    }
  }
}

// Goes through the four combinations of line ending and transfer encoding; the document must come
// out byte for byte the same in each.
TEST_F(Exchange, MultipartRepliesCarryTheirDocuments) {
  // The explicit length carries the text past the embedded NUL, where a plain C string would stop.
  // The double line break inside it looks like the end of a part's headers, and the long filler
  // makes the document large.
  const std::string pdf = std::string("%PDF-1.4\r\n\r\n\x00\x01\xFF binario\n", 22) + std::string(100'000, 'x');
  std::string b64 = util::base64_encode(pdf);
  // Breaks the base64 into lines of 76 characters. The step is 77 because each inserted break
  // takes one place: the first goes at 76, the next line runs from 77 to 152, and the second break
  // goes at 153.
  for (std::size_t i = 76; i < b64.size(); i += 77) b64.insert(i, "\n");
  const std::string soap = mocks::soap_envelope_text(
      "<RespuestaConsultaAnexos><codigoRespuesta>000</codigoRespuesta><documento><nombre>anexo.pdf</nombre>"
      "<contenido><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:doc1%40dehu\"/>"
      "</contenido></documento></RespuestaConsultaAnexos>");
  for (const std::string eol : {"\r\n", "\n"}) {
    for (const bool base64 : {false, true}) {
      mocks::MultipartPiece piece;
      piece.headers = {{"Content-Type", "application/pdf"}, {"Content-ID", "<doc1@dehu>"}};
      if (base64) piece.headers.emplace_back("Content-Transfer-Encoding", "base64");
      piece.body = base64 ? b64 : pdf;
      mock.script("ConsultaAnexos", "", mocks::reply_multipart(soap, {piece}, eol));
      const auto r = soap_exchange(client, DehuOperation::ConsultaAnexos, {{"identificador", "N1"}}, a);
      ASSERT_TRUE(r) << r.error().display();
      // The SOAP envelope counts as a part too, so one document makes two.
      ASSERT_EQ(r->parts.size(), 2u);
      const auto doc = attachment_read(xml_find_descendant(r->reply, "documento"), r->parts, "anexo");
      // Both layers are checked: the read must succeed and must also have found a document.
      ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error().display());
      EXPECT_EQ((*doc)->name, "anexo.pdf");
      EXPECT_EQ((*doc)->mime, "application/pdf");
      EXPECT_EQ(text((*doc)->content), pdf) << "eol " << eol.size() << " base64 " << base64;
    }
  }
  // A plain reply to a document operation is read as it is.
  mock.script("ConsultaAnexos", "",
              mocks::reply_ok("ConsultaAnexos", "<documento><contenido>SG9sYQ==</contenido></documento>"));
  const auto r = soap_exchange(client, DehuOperation::ConsultaAnexos, {{"identificador", "N1"}}, a);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->parts.empty());
  EXPECT_EQ(text((*attachment_read(r->reply, r->parts, "x"))->content), "Hola");
}

// Whether the next certificate is tried depends on the code: 4101 concerns the certificate and
// moves on to b, while 4001 concerns the request and is returned at once.
TEST_F(Exchange, RejectedCertificateMovesToTheNextOne) {
  mock.script("Localiza", a.fingerprint, mocks::reply_rejected("Localiza", "4101", "Certificado no autorizado"));
  const std::vector<SignerCert> certs = {a, b};
  auto run = [&] {
    return dehu_with_certificates<std::string>(certs,
                                               [&](const SignerCert& c) -> std::expected<std::string, DehuError> {
                                                 auto r = localiza(c);
                                                 // The error is handed on unchanged, since its code
                                                 // is what dehu_with_certificates goes by.
                                                 if (!r) return std::unexpected(r.error());
                                                 return std::string(xml_local_name(r->reply.name()));
                                               });
  };
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  // via is the index in certs, so 1 stands for b.
  EXPECT_EQ(r->via, 1u);
  auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].token_fingerprint, a.fingerprint);
  EXPECT_EQ(requests[1].token_fingerprint, b.fingerprint);

  mock.script("Localiza", a.fingerprint, mocks::reply_rejected("Localiza", "4001", "NIF no válido"));
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "DEHú ha rechazado la consulta (4001): NIF no válido");
  // The two requests of the first run plus a single one now: b was not tried.
  EXPECT_EQ(mock.request_count(), 3u);
}

// The server's certificate comes from an authority the client does not trust. The handshake fails,
// so the signed request never reaches the server, as its count of zero shows.
TEST_F(Exchange, ServerOfAnotherAuthorityIsRefused) {
  mocks::DehuMock rogue(pki, true);
  DehuClient to_rogue{rogue.config(), client.signer};
  // Makes the client trust the authority of the test PKI, and not the one behind the rogue server.
  to_rogue.config.ca_file = pki.ca_file.string();
  const auto r = soap_exchange(to_rogue, DehuOperation::Localiza, {{"nifTitular", "1"}}, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DehuError::Kind::Connection);
  EXPECT_TRUE(r.error().display().starts_with(
      "no se ha podido conectar con DEHú: el certificado del servidor no es de confianza"))
      << r.error().display();
  EXPECT_EQ(rogue.request_count(), 0u);
}

TEST_F(Exchange, RedirectsStayOnTheServiceServer) {
  // Elsewhere: another port, or an address that is not https. The signed
  // envelope is never sent there again (307, 308), nor a GET instead (302).
  mocks::DehuMock other(pki);
  const std::string refused = "no se ha podido conectar con DEHú: redirección rechazada: el servidor redirige a ";
  struct Case {
    int status;
    std::string location;
    std::string error;
  };
  const std::string there = other.base_url() + "/ws/v2/lema";
  const std::vector<Case> cases = {
      {302, there, refused + "otro servidor (" + there + ")"},
      {307, there, refused + "otro servidor (" + there + ")"},
      {308, there, refused + "otro servidor (" + there + ")"},
      {307, "//127.0.0.1:1/ws/v2/lema", refused + "otro servidor (https://127.0.0.1:1/ws/v2/lema)"},
      {307, "http://127.0.0.1:1/ws/v2/lema", refused + "una dirección que no es https (http://127.0.0.1:1/ws/v2/lema)"},
  };
  for (const auto& c : cases) {
    mock.script("Localiza", "", MockReply{c.status, "", "", {}, {{"Location", c.location}}});
    const auto r = localiza(a);
    ASSERT_FALSE(r) << c.status << " " << c.location;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Checked on the receiving side as well: an error returned after the envelope had been sent
  // would not be enough.
  EXPECT_EQ(other.request_count(), 0u);
  // One request per case, so a refused redirect is not retried.
  EXPECT_EQ(mock.request_count(), cases.size());

  // On the service's own server (the same scheme, host and port) a redirect is
  // followed, the signed body with it.
  mock.clear_requests();
  mock.script("Localiza", "", mocks::reply_ok("Localiza"));
  // The rule answers the first request with the redirect, and the second gets the reply scripted
  // above. A rule that kept matching would send the client back to the same path again and again.
  mock.set_rules(
      {mocks::MockRule{"Localiza", "", "", "", MockReply{307, "", "", {}, {{"Location", "/ws/v2/lema"}}}, {}, 1}});
  const auto r = localiza(a);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(mock.request_count(), 2u);
  // The signature must still verify after the redirect, which shows that the body was sent again
  // unchanged and not turned into a GET.
  EXPECT_TRUE(mock.requests()[1].signature_valid);
}

// The reply's bound: one that announces more than it is refused at its
// headers, before its body is read; one sent with no length is refused as
// soon as its bytes pass the bound, having been read up to it.
TEST_F(Exchange, RepliesOverTheBoundAreRefusedAtTheirHeadersOrAsTheyArrive) {
  // reply_huge's envelope around its filler, as the mock streams it.
  const std::uint64_t envelope = mocks::reply_ok("Localiza").body.size() + 7;
  struct Case {
    const char* name;
    std::uint64_t body;  // the whole reply body
    bool chunked;
    // Ranges and not exact figures, because the mock may have handed over some data before it
    // notices that the client has gone. An eighth of the bound is the allowance.
    std::uint64_t streamed_at_least, streamed_at_most;  // of the body, as the mock handed it on
  };
  constexpr std::uint64_t kBound = kSoapReplyMaxBytes;
  const std::vector<Case> cases = {
      {"announced one byte over", kBound + 1, false, 0, kBound / 8},
      {"no length, one byte over", kBound + 1, true, kBound, kBound + (kBound / 8)},
  };
  for (const auto& c : cases) {
    // The filler is the wanted size less the envelope, so the whole body is exactly c.body: one
    // byte over the bound in both cases, the smallest reply that must be refused.
    mock.script("Localiza", "", mocks::reply_huge("Localiza", c.body - envelope, c.chunked));
    // The counter runs on across replies, so each case measures the difference.
    const std::uint64_t before = mock.streamed_bytes();
    const auto r = localiza(a);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), "no se ha podido conectar con DEHú: " + std::string(kSoapReplyTooLargeText))
        << c.name;
    const std::uint64_t streamed = mock.streamed_bytes() - before;
    EXPECT_GE(streamed, c.streamed_at_least) << c.name;
    EXPECT_LE(streamed, c.streamed_at_most) << c.name;
  }
}

// The reply takes 4000 ms and the client allows 1000. The limit of 3500 lies between them, so the
// test fails if the client waits for the reply before reporting the timeout.
TEST_F(Exchange, SlowReplyTimesOut) {
  MockReply slow = mocks::reply_ok("Localiza");
  slow.delay = std::chrono::milliseconds(4000);
  mock.script("Localiza", "", slow);
  client.config.timeout = std::chrono::milliseconds(1000);
  const auto started = std::chrono::steady_clock::now();
  const auto r = localiza(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no se ha podido conectar con DEHú: se ha agotado el tiempo de espera");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
}

// Three faults of the address, each found at a different point: nothing listens on the port, the
// scheme is not https, or the action header cannot be built.
TEST_F(Exchange, NoServerAndBadAddresses) {
  DehuClient nowhere = client;
  nowhere.config.ws_base = "https://127.0.0.1:1";
  auto r = soap_exchange(nowhere, DehuOperation::Localiza, {{"nifTitular", "1"}}, a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().display().starts_with("no se ha podido conectar con DEHú: no se ha podido establecer la conexión"))
      << r.error().display();
  // The same address without https is rejected as an invalid request, not as a failed connection.
  nowhere.config.ws_base = "http://127.0.0.1:1";
  r = soap_exchange(nowhere, DehuOperation::Localiza, {{"nifTitular", "1"}}, a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("no se ha podido conectar con DEHú: petición no válida"))
      << r.error().display();
  // A SOAPAction base that would smuggle a header line is refused before anything is sent.
  DehuClient smuggling = client;
  smuggling.config.soap_action_base = "https://x\r\nX-Inyectada: 1";
  r = soap_exchange(smuggling, DehuOperation::Localiza, {{"nifTitular", "1"}}, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DehuError::Kind::Connection);
  EXPECT_EQ(mock.request_count(), 0u);
}

// Tests the mock itself: the other tests rely on it to notice bad requests, so it must accept a
// good envelope and refuse each altered one for the right reason.
TEST_F(Exchange, MockRefusesTamperedExpiredAndMisroutedRequests) {
  const std::string op = soap_operation_xml("Localiza", operation_namespace(client.config, DehuOperation::Localiza),
                                            {{"nifTitular", "12345678Z"}});
  auto envelope = soap_sign_envelope(client.signer, a.der, a.fingerprint, op);
  ASSERT_TRUE(envelope);
  std::string tampered = *envelope;
  // Changes the last letter of the NIF after signing. The length stays the same and the XML
  // remains well formed, so only the signature can give it away.
  tampered.replace(tampered.find("12345678Z"), 9, "12345678X");
  const std::string endpoint = operation_endpoint(client.config, DehuOperation::Localiza);
  const std::string action = operation_soap_action(client.config, DehuOperation::Localiza);
  std::optional<XmlDocument> keep;
  // Returns the text of whichever step fails first, the transport, the XML or the SOAP fault, or
  // "aceptada" when all pass. It posts the body as given, without signing it again.
  auto fault_of = [&](std::string_view url, std::string_view soap_action, const std::string& body) {
    auto reply = soap_post(client.config, url, soap_action, body);
    if (!reply) return reply.error().display();
    auto doc = xml_parse_reply(reply->body);
    if (!doc) return doc.error().display();
    keep.emplace(std::move(*doc));
    auto checked = soap_fault_parse(*keep, "RespuestaLocaliza");
    return checked ? std::string("aceptada") : checked.error().display();
  };
  // The untouched envelope has to pass first; otherwise the refusals below would prove nothing.
  EXPECT_EQ(fault_of(endpoint, action, *envelope), "aceptada");
  EXPECT_NE(fault_of(endpoint, action, tampered).find("firma no válida"), std::string::npos);
  // The envelope and action are right and only the path is wrong, so the mock must check where a
  // request arrives.
  EXPECT_NE(fault_of(client.config.ws_base + "/ws/v1/realizadas", action, *envelope).find("ruta equivocada"),
            std::string::npos);
  EXPECT_NE(fault_of(endpoint, action + "X", *envelope).find("SOAPAction"), std::string::npos);

  // Signs with a timestamp 1000 seconds in the past, which the mock must refuse as expired
  // although the signature itself is correct. TearDown puts the real clock back.
  util::set_test_clock_seconds(util::system_time_unix_seconds() - 1000);
  const auto r = localiza(a);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("marca de tiempo"), std::string::npos) << r.error().display();
}

// The certificate is a's, but the fingerprint belongs to no key the signer has. The error is of
// the signing kind, so it can be told from a connection failure, and nothing is sent unsigned.
TEST_F(Exchange, SigningFailureSendsNothing) {
  SignerCert unknown{std::string(64, 'a'), a.der};
  const auto r = localiza(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DehuError::Kind::Signing);
  EXPECT_EQ(mock.request_count(), 0u);
}

}  // namespace
