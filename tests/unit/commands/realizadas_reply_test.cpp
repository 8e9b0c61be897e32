// The delivered-items reply text: written piece by piece, it must be the same
// bytes as the compact writing of its JSON tree.
#include "commands/realizadas_reply.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "reply_trees.hpp"
#include "util/json.hpp"

using namespace vq;

namespace {

// The expected side of the comparisons: the replies become a JSON tree first and the general
// writer turns that into text, so a field added to only one of the two paths shows up as a
// mismatch.
std::string through_tree(const std::vector<db::DehuDownloadReply>& replies) {
  return json::write_compact(test::dehu_download_replies_json(replies));
}

// Leaves descripcion, receptor, referencia_acuse and csv at their defaults, so a test sets just
// the ones it wants written with a value.
db::Realizada item(std::string id, std::string concepto) {
  db::Realizada r;
  r.identificador = std::move(id);
  r.codigo_origen = "E04921401";
  r.tipo = db::DehuTipo::Comunicacion;
  r.concepto = std::move(concepto);
  r.emisor = "Agencia Estatal de Administración Tributaria";
  r.puesta_disposicion = "2024-05-01T10:00:00+02:00";
  r.puesta_disposicion_ts = 1'714'550'400;
  r.estado = "Aceptada";
  return r;
}

TEST(RealizadasReplyText, SameBytesAsTheTree) {
  const std::string awkward = "comillas \" barra \\ / tab\t salto\n retorno\r \b \f \x01 \x1F \x7F ñ € 😀";
  db::DehuDownloadReply full;
  full.fingerprint = std::string(64, 'A');
  full.checked_at = std::numeric_limits<std::int64_t>::max();
  full.error = awkward;
  db::RealizadaRow saved{
      item("R-1", awkward), "/home/ana/DEHU/Cliente (B1)/año 2024.pdf", -5, std::nullopt, std::nullopt, std::nullopt};
  saved.item.descripcion = "Descripción";
  saved.item.receptor = "12345678Z";
  // Empty here but left at its default in `shared`, so both forms of the field go through the two
  // writers.
  saved.item.referencia_acuse = "";
  saved.item.csv = "CSV\"1";
  db::RealizadaRow shared{item("R-2", "Notificación"), "",         std::nullopt,
                          "No se pudo: \"disco\"",     "luis@pc2", std::numeric_limits<std::int64_t>::min()};
  shared.item.tipo = db::DehuTipo::Notificacion;
  full.items = {saved, shared};
  db::DehuDownloadReply empty;
  empty.fingerprint = "NIF:B12345678";

  // The last case puts a reply with items between two without, which exercises the separators
  // between replies as well as those between items.
  const std::vector<std::vector<db::DehuDownloadReply>> cases = {{}, {empty}, {full}, {empty, full, empty}};
  for (const auto& replies : cases) EXPECT_EQ(commands::dehu_download_reply_json(replies), through_tree(replies));

  // Fixed texts beside the comparison, because two writers that are wrong in the same way would
  // still agree with each other.
  EXPECT_EQ(commands::dehu_download_reply_json({}), "[]");
  EXPECT_EQ(commands::dehu_download_reply_json({empty}),
            "[{\"fingerprint\":\"NIF:B12345678\",\"checked_at\":0,\"error\":null,\"items\":[]}]");
}

TEST(RealizadasReplyText, StringsAsTheCompactWriterWritesThem) {
  // The strings with a NUL are built with an explicit length, since a plain literal would end at
  // it. The last one is split in two because a hex escape takes every hex digit after it, and the
  // "abcdef" would join \xB1.
  const std::vector<std::string> cases = {"", "abc", "ñandú €", "\"\\/", std::string("a\0b", 3), "\x7F", "\xFF mal",
                                          "\xC3", "bien \xE2\x82 mal", "\t\n\r\b\f\x1B",
                                          // Longer than a word of eight bytes, the byte that counts at each place.
                                          "abcdefghijklmnopq", "abcdefg\"", "0123456789abcdef\"", "01234567\\89",
                                          "abcdefgh\x1F", "abcdefghij\x20\x21#$", std::string("abcdefgh\0", 9),
                                          "aaaaaaa\x7F bbbbbbbb", "~~~~~~~~}}}}}}}}", "abcdefgh\xC3\xB1ijklmnop",
                                          "abcdefgh\xFFijklmnop",
                                          "\xC3\xB1"
                                          "abcdefghijklmnop\x01"};
  for (const auto& text : cases) {
    // Both start with an "x" to show that appending keeps what is already there. It is also why
    // one is taken off the size below: "abc" gives x"abc", six bytes, and json_string_size must
    // say five.
    std::string out = "x", want = "x";
    json::append_json_string(out, text);
    want += json::write_compact(json::Json(text));
    EXPECT_EQ(out, want) << text;
    EXPECT_EQ(json::json_string_size(text), want.size() - 1) << text;
  }
}

}  // namespace
