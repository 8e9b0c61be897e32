// Reading a LocalizaRealizadas reply into delivered items and paging.
#include "dehu/realizadas.hpp"

#include <gtest/gtest.h>

#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"

using namespace vq;
using namespace vq::dehu;

namespace {

// The response code is a parameter so that a test can build a refusal around otherwise normal
// content.
std::string reply_xml(const std::string& inner, const std::string& code = "000") {
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
         "<r:RespuestaLocalizaRealizadas xmlns:r=\"urn:r\"><r:codigoRespuesta>" +
         code + "</r:codigoRespuesta><r:descripcionRespuesta>d</r:descripcionRespuesta>" + inner +
         "</r:RespuestaLocalizaRealizadas></soapenv:Body></soapenv:Envelope>";
}

// Hands on the error of whichever step fails instead of throwing, since one test inspects the
// error of a refused reply. The page outlives the parsed document and so must own its texts.
std::expected<RealizadasPage, DehuError> read(const std::string& inner, const std::string& code = "000") {
  auto doc = xml_parse_reply(reply_xml(inner, code));
  if (!doc) return std::unexpected(doc.error());
  auto reply = soap_fault_parse(*doc, "RespuestaLocalizaRealizadas");
  if (!reply) return std::unexpected(reply.error());
  return realizadas_page_read(*reply);
}

TEST(RealizadasPage, ItemFieldsFromTheReply) {
  // The envios element is found although it sits inside datos. The item nested under otro is not a
  // direct child of envios and must not be counted, which is why three items are expected and not
  // four.
  const auto page = read(
      "<datos><envios><item><identificador> N1 </identificador><codigoOrigen>O1</codigoOrigen>"
      "<tipoEnvio>2</tipoEnvio><concepto>Req</concepto><descripcion>Des</descripcion>"
      "<organismoEmisor><nombreOrganismo>AEAT</nombreOrganismo></organismoEmisor>"
      "<fechaPuestaDisposicion>2024-03-05T10:20:30</fechaPuestaDisposicion><estado>Aceptada</estado>"
      "<receptor><nombreReceptor>Ana</nombreReceptor></receptor><referenciaPdfAcuse>R</referenciaPdfAcuse>"
      "<csvResguardo>C</csvResguardo></item>"
      "<item><tipoEnvio>1</tipoEnvio><organismoEmisor/><fechaPuestaDisposicion>nope</fechaPuestaDisposicion></item>"
      "<item><tipoEnvio>3</tipoEnvio><receptor/></item>"
      "<otro><item><identificador>deep</identificador></item></otro></envios></datos>"
      "<paginaActual>+2</paginaActual><totalPaginas>3</totalPaginas>");
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->items.size(), 3u);
  const auto& a = page->items[0];
  EXPECT_EQ(a.identificador, "N1");
  EXPECT_EQ(a.codigo_origen, "O1");
  EXPECT_EQ(a.tipo, db::DehuTipo::Notificacion);
  EXPECT_EQ(a.concepto, "Req");
  EXPECT_EQ(a.descripcion, "Des");
  EXPECT_EQ(a.emisor, "AEAT");
  EXPECT_EQ(a.puesta_disposicion, "2024-03-05T10:20:30");
  // The date has no zone and is read as UTC: midnight of that day is 1'709'596'800, and 10:20:30
  // adds 37'230 seconds.
  EXPECT_EQ(a.puesta_disposicion_ts, 1'709'634'030);
  EXPECT_EQ(a.estado, "Aceptada");
  EXPECT_EQ(a.receptor, "Ana");
  EXPECT_EQ(a.referencia_acuse, "R");
  EXPECT_EQ(a.csv, "C");
  const auto& b = page->items[1];
  EXPECT_EQ(b.tipo, db::DehuTipo::Comunicacion);
  // An issuing body that is present but empty gives the fallback text, and an unreadable date
  // gives 0.
  EXPECT_EQ(b.emisor, "Organismo desconocido");
  EXPECT_EQ(b.puesta_disposicion_ts, 0);
  EXPECT_EQ(b.descripcion, std::nullopt);
  EXPECT_EQ(page->items[2].tipo, db::DehuTipo::Comunicacion);
  // An empty receptor element counts as no recipient.
  EXPECT_EQ(page->items[2].receptor, std::nullopt);
  EXPECT_EQ(page->pagina_actual, 2u);
  EXPECT_EQ(page->total_paginas, 3u);
}

TEST(RealizadasPage, PagingNumbers) {
  struct Case {
    std::string text;
    std::uint32_t value;
  };
  // Text that is not wholly a number gives 0, so "10a" does not become 10. 4294967296 is 2^32, one
  // past the 32-bit range, and also gives 0 rather than wrapping or stopping at the maximum.
  // Leading zeros and one plus sign are accepted.
  const std::vector<Case> cases{
      {"+2", 2}, {"10a", 0}, {"-1", 0}, {"4294967296", 0}, {"+", 0}, {"", 0}, {"4294967295", 4294967295u}, {"007", 7}};
  for (const auto& c : cases) EXPECT_EQ(paging_number(c.text), c.value) << c.text;
}

TEST(RealizadasPage, NoEnviosIsAnEmptyPageAndARefusalIsAnError) {
  const auto empty = read("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  // A missing total reads as 0, the same value as an unreadable one.
  EXPECT_EQ(empty->total_paginas, 0u);
  // The refusal code decides even though the reply carries an item: the caller gets an error and
  // no partial page.
  const auto refused = read("<envios><item><identificador>X</identificador></item></envios>", "4101");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DehuError::Kind::Rejected);
}

}  // namespace
