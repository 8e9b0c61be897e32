/*
 * Exercises the reply side of the exchange: XML text is parsed, searched for a fault or the named
 * answer element, and turned into either a node or a DehuError. From that error the later tests
 * derive the service code, the text shown to the user, and the choice between stopping and trying
 * the next certificate. That chain is why the tests are so strict about where a code may be read
 * from. The date parser is covered separately. Most tests are tables pairing an input with the
 * exact result.
 */
#include <gtest/gtest.h>

#include "dehu/mime.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"

using namespace vq::dehu;

namespace {

// The body is pasted in unescaped, so callers pass markup. The prefix here is s, while the cases
// put their own elements under another prefix or none, so the lookups have to go by local name.
std::string envelope(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + body + "</s:Body></s:Envelope>";
}

// Joins the two steps, parsing and fault check, so that a case sees the error of whichever fails
// first. The node returned is only a handle into the document, so the caller owns the document
// through keep and must hold it as long as the node is used. When parsing fails, keep stays empty.
std::expected<pugi::xml_node, DehuError> check(const std::string& xml, const std::string& name,
                                               std::optional<XmlDocument>& keep) {
  auto doc = xml_parse_reply(xml);
  if (!doc) return std::unexpected(doc.error());
  // The document is moved to its final place before the search, so the node found belongs to the
  // document that outlives this function.
  keep.emplace(std::move(*doc));
  return soap_fault_parse(*keep, name);
}

TEST(ReplyCheck, FaultsRejectionsAndMissingElements) {
  struct Case {
    std::string xml;
    std::string display;  // empty: accepted
  };
  const std::string R = "RespuestaLocaliza";
  // The code is compared as text after trimming: " 000 " is accepted, but "0" is a rejection, and
  // so is an answer with no code at all, shown as "()". A Fault wins even when an accepted answer
  // follows it. A fault without a faultcode shows its text alone, with no stray space in front.
  const std::vector<Case> cases = {
      {envelope(
           "<r:RespuestaLocaliza xmlns:r=\"urn:x\"><r:codigoRespuesta> 000 </r:codigoRespuesta></r:RespuestaLocaliza>"),
       ""},
      {envelope("<RespuestaLocaliza><codigoRespuesta>0</codigoRespuesta><descripcionRespuesta>mal</"
                "descripcionRespuesta></RespuestaLocaliza>"),
       "DEHú ha rechazado la consulta (0): mal"},
      {envelope("<RespuestaLocaliza/>"), "DEHú ha rechazado la consulta (): "},
      {envelope("<Fault><faultcode>soap:Server</faultcode><faultstring>Error interno</faultstring></Fault>"
                "<RespuestaLocaliza><codigoRespuesta>000</codigoRespuesta></RespuestaLocaliza>"),
       "DEHú ha devuelto un error: soap:Server Error interno"},
      {envelope("<Fault><faultstring> Solo texto </faultstring></Fault>"), "DEHú ha devuelto un error: Solo texto"},
      {"<a><b/></a>", "respuesta de DEHú no reconocida: sin cuerpo SOAP"},
      {envelope("<Otra/>"), "respuesta de DEHú no reconocida: sin RespuestaLocaliza"},
  };
  for (const auto& c : cases) {
    std::optional<XmlDocument> keep;
    const auto r = check(c.xml, R, keep);
    if (c.display.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r) << c.xml << " -> " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.xml;
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

// The envelope after the DOCTYPE would be accepted by itself, so the declaration alone causes that
// refusal. Empty input and plain text count as invalid XML too, not as a missing SOAP body.
TEST(ReplyCheck, DocumentTypeDeclarationsAndBrokenXmlAreRefused) {
  for (const std::string& xml :
       {std::string("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>") +
            envelope("<RespuestaLocaliza><codigoRespuesta>000</codigoRespuesta></RespuestaLocaliza>"),
        std::string("<a><b></a>"), std::string(""), std::string("no es xml")}) {
    const auto doc = xml_parse_reply(xml);
    ASSERT_FALSE(doc) << xml;
    EXPECT_EQ(doc.error().kind, DehuError::Kind::UnrecognisedResponse);
    // Just the start is compared, because what follows depends on the input.
    EXPECT_TRUE(doc.error().display().starts_with("respuesta de DEHú no reconocida: XML no válido"))
        << doc.error().display();
  }
}

// The first match in document order decides: "b" finds x:b and gives "hola", not the later
// "segundo". Text that is blank after trimming gives no value, the same as a missing element.
TEST(ReplyCheck, ElementTextReadsTheFirstChildTrimmed) {
  auto doc = xml_parse_reply("<a><x:b xmlns:x=\"u\">  hola \n</x:b><c><d/>t</c><e>   </e><b>segundo</b></a>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(xml_descendant_text(doc->root(), "b"), "hola");
  EXPECT_EQ(xml_descendant_text(doc->root(), "c"), std::nullopt);  // first child is an element
  EXPECT_EQ(xml_descendant_text(doc->root(), "e"), std::nullopt);
  EXPECT_EQ(xml_descendant_text(doc->root(), "z"), std::nullopt);
  EXPECT_EQ(xml_local_name(xml_find_descendant(doc->root(), "a").name()), "a");  // the element itself counts
}

TEST(ErrorTexts, CodesAndUserText) {
  // Four digits in parentheses count whatever their value, as in "(1234)". Elsewhere a number
  // standing alone is needed and low ones are passed over: "3999 y 4000" gives 4000. Five digits,
  // as in 41031, give nothing, and "(12)" is too short, so the search goes on to 4103.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"DEHú ha rechazado la consulta (4102): Certificado revocado", "4102"},
      {"DEHú ha rechazado la consulta (12): el 4103 no vale", "4103"},
      {"código 41031", std::nullopt},
      {"(abcd) y luego 4101", "4101"},
      {"(1234) primero", "1234"},
      {"3999 y 4000", "4000"},
      {"nada", std::nullopt},
      {"(12", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(dehu_error_code(text), code) << text;
  EXPECT_EQ(DehuError::rejected("4102", "Certificado revocado").service_code(), "4102");
  // A rejection carries its code in a field, so an empty field means no code even though the
  // description holds 4102. A fault has no such field and its text is searched; a connection
  // error's text is not.
  EXPECT_EQ(DehuError::rejected("", "x 4102").service_code(), std::nullopt);
  EXPECT_EQ(DehuError::fault("soap:Server (4103) caducado").service_code(), "4103");
  EXPECT_EQ(DehuError::connection("HTTP 502 Bad Gateway en :4101").service_code(), std::nullopt);
  // Code 3009 replaces the whole message with advice on where to get the document. Other errors
  // keep their own display text.
  EXPECT_EQ(dehu_error_user_text(DehuError::rejected("3009", "documento no disponible")),
            "El organismo no ha dejado el documento en DEHú: hay que descargarlo desde su sede electrónica.");
  EXPECT_EQ(dehu_error_user_text(DehuError::connection("HTTP 502 Bad Gateway")),
            "no se ha podido conectar con DEHú: HTTP 502 Bad Gateway");
  // The code on its own, wherever it stands; not a longer number that holds
  // its digits (the bytes missing of a reply cut short).
  EXPECT_EQ(dehu_error_user_text(DehuError::rejected("4444", "Error 3009: documento en sede")),
            "El organismo no ha dejado el documento en DEHú: hay que descargarlo desde su sede electrónica.");
  // 130090 contains 3009 from its second digit on, so a plain substring search would give the
  // wrong advice here.
  const std::string cut =
      "se ha interrumpido la comunicación: la respuesta del servidor ha llegado incompleta: faltan "
      "130090 de 300093 bytes";
  EXPECT_EQ(dehu_error_user_text(DehuError::connection(cut)), "no se ha podido conectar con DEHú: " + cut);
  // Nor a number of this program's own texts: a port, a count of bytes.
  for (const std::string own : {"no se ha podido conectar con el servidor (127.0.0.1:3009)",
                                "la respuesta del servidor ha llegado incompleta: faltan 3009 de 5000 bytes"}) {
    EXPECT_EQ(dehu_error_user_text(DehuError::connection(own)), "no se ha podido conectar con DEHú: " + own);
  }
  EXPECT_EQ(dehu_error_user_text(DehuError::fault("soap:Server (3009) en sede")),
            "El organismo no ha dejado el documento en DEHú: hay que descargarlo desde su sede electrónica.");
  EXPECT_EQ(DehuError::signing("x").display(), "no se ha podido firmar la petición con la clave del certificado: x");
  EXPECT_EQ(DehuError::unrecognised("y").display(), "respuesta de DEHú no reconocida: y");
}

TEST(DateText, ParsesServiceDates) {
  // A time without an offset is read as UTC, and a fraction is dropped. An offset is subtracted:
  // +01:00 gives 1709634030 - 3600 = 1709630430, and -00:30 adds 1800. The seconds, the T and the
  // colon in the offset are required, and the calendar is checked, so 29 February passes in 2024
  // but not in 2023.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-03-05T10:20:30", 1'709'634'030},
      {"2024-03-05T10:20:30Z", 1'709'634'030},
      {"2024-03-05T10:20:30z", 1'709'634'030},
      {" 2024-03-05t10:20:30.123456 ", 1'709'634'030},
      {"2024-03-05T10:20:30+01:00", 1'709'630'430},
      {"2024-03-05T10:20:30-00:30", 1'709'635'830},
      {"2024-02-29T00:00:00", 1'709'164'800},
      {"2023-02-29T00:00:00", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"", std::nullopt},
      {"2024-03-05T10:20", std::nullopt},
      {"2024-03-05T10:20:30+0100", std::nullopt},
      {"2024-03-05 10:20:30", std::nullopt},
      {"2024-03-05\xC3\xB1", std::nullopt},
      {"2024-13-05T10:20:30", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(dehu_date_parse(text), value) << text;
}

TEST(CertificateFallback, MovesOnOnlyForTheThreeCodes) {
  const std::vector<SignerCert> certs = {{"A", {}}, {"B", {}}};
  std::vector<std::string> used;
  // Certificate A always fails with the given error and B always answers, so the list in used
  // tells whether the second certificate was tried. It is shared between runs and must be cleared
  // at the start of each.
  auto run = [&](DehuError first_error) {
    used.clear();
    return dehu_with_certificates<std::string>(certs,
                                               [&](const SignerCert& c) -> std::expected<std::string, DehuError> {
                                                 used.push_back(c.fingerprint);
                                                 if (c.fingerprint == "A") return std::unexpected(first_error);
                                                 return std::string("respuesta de B");
                                               });
  };
  auto r = run(DehuError::rejected("4101", "no autorizado"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, "respuesta de B");
  // via is the position in the list of the certificate that answered, here 1 for B.
  EXPECT_EQ(r->via, 1u);
  // A fault whose text carries one of the codes moves on too.
  EXPECT_TRUE(run(DehuError::fault("soap:Server (4103) caducado")));
  // The code is the service's own: digits in a text of this side, or in the
  // description of a rejection with another code, are none.
  for (const DehuError& stops :
       {DehuError::connection("Failed to connect to 127.0.0.1 port 4102 after 0 ms: Couldn't connect to server"),
        DehuError::unrecognised("sin 4101"), DehuError::signing("clave 4103"),
        DehuError::rejected("12", "el 4103 no vale"), DehuError::rejected("", "4101")}) {
    EXPECT_FALSE(run(stops)) << stops.display();
    // A failed result alone would not prove the stop; the list shows that B was not called.
    EXPECT_EQ(used, std::vector<std::string>{"A"}) << stops.display();
  }
  // 4001 has the shape of a service code but is not one that moves on, so the error of A comes
  // back with its code intact.
  r = run(DehuError::rejected("4001", "otro"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, "4001");
  EXPECT_EQ(used, std::vector<std::string>{"A"});
  // The callback would succeed if it were called, so the error shows that an empty list is refused
  // without calling it.
  const auto none =
      dehu_with_certificates<int>({}, [](const SignerCert&) -> std::expected<int, DehuError> { return 1; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "respuesta de DEHú no reconocida: sin certificados");
  // The last certificate's error is the result.
  const std::vector<SignerCert> only = {{"A", {}}};
  // 4102 is a code that moves on, but with no certificate left the service's error is returned,
  // not the one for an empty list.
  const auto last = dehu_with_certificates<int>(only, [](const SignerCert&) -> std::expected<int, DehuError> {
    return std::unexpected(DehuError::rejected("4102", "x"));
  });
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().codigo, "4102");
}

}  // namespace
