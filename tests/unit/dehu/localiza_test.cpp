// Reading a Localiza reply into items and a count, and the order of items.
#include <gtest/gtest.h>

#include "dehu/check.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"

using namespace vq;
using namespace vq::dehu;

namespace {

// Wraps a fragment in a SOAP envelope whose response code is "000". The wrapper elements carry the
// "r" prefix while the fragments given by the tests have none, so both forms must be found in one
// reply.
std::string reply_xml(const std::string& inner) {
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
         "<r:RespuestaLocaliza xmlns:r=\"urn:r\"><r:codigoRespuesta>000</r:codigoRespuesta>" +
         inner + "</r:RespuestaLocaliza></soapenv:Body></soapenv:Envelope>";
}

// The default tipo is the one read as the service total. A case passes another tipo to show that
// its number is ignored.
std::string total_option(const std::string& text, const std::string& tipo = "dehu.paginador.totalResultados") {
  return "<opcion tipo=\"" + tipo + "\">" + text + "</opcion>";
}

// With n = 0 this still gives an empty envios element, which is a different input from a reply
// without envios.
std::string items(int n) {
  std::string out = "<envios>";
  for (int i = 0; i < n; ++i) out += "<item><identificador>I" + std::to_string(i) + "</identificador></item>";
  return out + "</envios>";
}

// Takes a fragment through the same chain as a reply: XML parse, fault check, then localiza_read.
// A failure in the first two steps throws, so the test fails there instead of reading an absent
// value. The document dies on return, so the result has to own its texts.
LocalizaResult read(const std::string& inner, bool notificaciones = true) {
  auto doc = xml_parse_reply(reply_xml(inner));
  if (!doc) throw std::runtime_error(doc.error().display());
  auto reply = soap_fault_parse(*doc, "RespuestaLocaliza");
  if (!reply) throw std::runtime_error(reply.error().display());
  return localiza_read(*reply, notificaciones);
}

TEST(Localiza, CountIsTheServiceTotalOrTheItemsWhicheverIsLarger) {
  struct Case {
    std::string options;
    int items;
    std::uint64_t want;
  };
  // A total that cannot be read counts as 0, so the number of items wins: "1x" with 2 items gives
  // 2. Blanks around the number and a leading plus are accepted. 18446744073709551616 is 2^64, one
  // more than the type holds, and falls back to the single item, while the value just below it is
  // kept whole.
  const std::vector<Case> cases = {
      {total_option("40"), 25, 40},
      {total_option("3"), 5, 5},
      {total_option("  12 "), 0, 12},
      {total_option("+7"), 0, 7},
      {total_option("1x"), 2, 2},
      {total_option("-4"), 0, 0},
      {total_option(""), 1, 1},
      {total_option("18446744073709551616"), 1, 1},  // beyond 64 bits
      {total_option("18446744073709551615"), 0, 18446744073709551615u},
      {total_option("9", "otra.cosa"), 1, 1},
      {total_option("9") + total_option("oops"), 1, 1},  // the last one decides
      {total_option("oops") + total_option("9"), 1, 9},
      {"", 4, 4},
  };
  for (const auto& c : cases) {
    // Without options the whole wrapper element is left out, so the last case has no options
    // element at all rather than an empty one.
    const std::string inner =
        (c.options.empty() ? "" : "<opcionesRespuestaLocaliza>" + c.options + "</opcionesRespuestaLocaliza>") +
        items(c.items);
    const auto r = read(inner);
    // The list holds the items present in the reply, even where the total claims more, as with 40
    // against 25.
    EXPECT_EQ(r.items.size(), static_cast<std::size_t>(c.items)) << c.options;
    EXPECT_EQ(r.total, c.want) << c.options;
  }
}

TEST(Localiza, ItemFields) {
  const auto r = read(
      "<envios>"
      "<item><identificador> N1 </identificador><codigoOrigen>E04921401</codigoOrigen><tipoEnvio>2</tipoEnvio>"
      "<concepto>Requerimiento &amp; otros</concepto><descripcion>Detalle</descripcion>"
      "<organismoEmisor><codigo>E1</codigo><nombreOrganismo>Agencia Tributaria</nombreOrganismo></organismoEmisor>"
      "<organismoEmisorRaiz><nombreOrganismo>Ministerio de Hacienda</nombreOrganismo></organismoEmisorRaiz>"
      "<fechaPuestaDisposicion>2023-11-14T22:13:20Z</fechaPuestaDisposicion></item>"
      // A root body alone never answers for the issuing body.
      "<item><identificador>C1</identificador><tipoEnvio>1</tipoEnvio>"
      "<organismoEmisorRaiz><nombreOrganismo>Raíz</nombreOrganismo></organismoEmisorRaiz>"
      "<organismoEmisor><codigo>E2</codigo></organismoEmisor></item>"
      "<item><identificador>X</identificador><tipoEnvio>7</tipoEnvio>"
      "<fechaPuestaDisposicion>mañana</fechaPuestaDisposicion></item>"
      "</envios>");
  ASSERT_EQ(r.items.size(), 3u);
  const auto& n = r.items[0];
  EXPECT_EQ(n.identificador, "N1");
  EXPECT_EQ(n.codigo_origen, "E04921401");
  EXPECT_EQ(n.tipo, db::DehuTipo::Notificacion);
  EXPECT_EQ(n.concepto, "Requerimiento & otros");
  EXPECT_EQ(n.descripcion, "Detalle");
  EXPECT_EQ(n.emisor, "Agencia Tributaria");
  EXPECT_EQ(n.emisor_raiz, "Ministerio de Hacienda");
  EXPECT_EQ(n.puesta_disposicion, "2023-11-14T22:13:20Z");
  EXPECT_EQ(n.puesta_disposicion_ts, 1'700'000'000);
  // The deadline is ten days after the item was made available: 1'700'000'000 + 10 * 86'400 =
  // 1'700'864'000.
  EXPECT_EQ(n.plazo_hasta_ts, 1'700'864'000);
  EXPECT_FALSE(n.seen);

  const auto& c = r.items[1];
  EXPECT_EQ(c.tipo, db::DehuTipo::Comunicacion);
  // This issuing body has a code but no name, and the root body stands before it in the item. The
  // fallback text shows that neither the code nor the root's name is used instead.
  EXPECT_EQ(c.emisor, kUnknownIssuerText);
  EXPECT_EQ(c.emisor_raiz, "Raíz");
  // A missing codigoOrigen reads as an empty text, whereas a missing descripcion is an absent
  // optional.
  EXPECT_EQ(c.codigo_origen, "");
  EXPECT_FALSE(c.descripcion);
  EXPECT_EQ(c.puesta_disposicion, "");
  EXPECT_FALSE(c.plazo_hasta_ts);

  const auto& x = r.items[2];
  EXPECT_EQ(x.tipo, db::DehuTipo::Comunicacion);  // any code but "2"
  // An unreadable date keeps its text for display, and its timestamp becomes 0.
  EXPECT_EQ(x.puesta_disposicion, "mañana");
  EXPECT_EQ(x.puesta_disposicion_ts, 0);
}

TEST(Localiza, KindWithoutTipoEnvioIsTheOneAskedFor) {
  const std::string one =
      "<envios><item><fechaPuestaDisposicion>2023-11-14T22:13:20Z</fechaPuestaDisposicion>"
      "</item></envios>";
  const auto c = read(one, false);
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0].tipo, db::DehuTipo::Comunicacion);
  // The date here is readable, so the missing deadline comes from the kind alone: the same item
  // read as a notification gets one.
  EXPECT_FALSE(c.items[0].plazo_hasta_ts);
  EXPECT_FALSE(c.notificaciones);
  const auto n = read(one, true);
  EXPECT_EQ(n.items[0].tipo, db::DehuTipo::Notificacion);
  EXPECT_EQ(n.items[0].plazo_hasta_ts, 1'700'864'000);
  // An element without a text is present: "any other value".
  const auto empty = read("<envios><item><tipoEnvio> </tipoEnvio></item></envios>", true);
  // The blank tipoEnvio overrides the kind asked for, which was notifications. The fallback to
  // that kind applies when the element is missing.
  EXPECT_EQ(empty.items[0].tipo, db::DehuTipo::Comunicacion);
}

TEST(Localiza, NoEnviosNoItems) {
  const auto r = read("<opcionesRespuestaLocaliza>" + total_option("2") + "</opcionesRespuestaLocaliza>");
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.total, 2u);
}

// Items with the same timestamp must keep their input order, which an unstable sort would not
// promise.
TEST(Localiza, ItemsSortOldestFirstAndStable) {
  auto item = [](std::string id, std::int64_t ts) {
    db::DehuItem i;
    i.identificador = std::move(id);
    i.puesta_disposicion_ts = ts;
    return i;
  };
  // Each timestamp occurs once in the "n" group and once in the "c" group. With 0 sorting as the
  // oldest, n3 and c3 come first, and within each pair the "n" item stays ahead.
  std::vector<db::DehuItem> list = {item("n1", 20), item("n2", 10), item("n3", 0),
                                    item("c1", 20), item("c2", 10), item("c3", 0)};
  dehu_items_sort(list);
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i.identificador);
  EXPECT_EQ(ids, (std::vector<std::string>{"n3", "c3", "n2", "c2", "n1", "c1"}));
}

}  // namespace
