// Openings recorded in a real database file.
#include "db/dehu_accesos.hpp"

#include "db_fixture.hpp"

using namespace vq::db;

namespace {

using AccesosTable = vq::test::TablesTest;

// The arguments are the fields the tests vary; the rest are fixed, so a row read back can be
// compared whole with a rebuilt one.
DehuAcceso acceso(std::string id, std::int64_t at, std::string by) {
  return DehuAcceso{
      std::move(id),         "FP1",         "12345678Z", "notificacion", "Requerimiento", at, std::move(by), "cert",
      "2024-05-01T10:00:00", "/docs/a.pdf", "",          "Abierta"};
}

TEST_F(AccesosTable, RecordsOnceNewestFirstAndReceiptLater) {
  EXPECT_TRUE(dehu_accesos_list(db())->empty());
  EXPECT_EQ(*dehu_acceso_record(db(), acceso("A", 10, "ana@pc1")), true);
  EXPECT_EQ(*dehu_acceso_record(db(), acceso("B", 20, "ana@pc1")), true);
  EXPECT_EQ(*dehu_acceso_record(db(), acceso("A", 30, "luis@pc2")), false);  // the first row stays
  ASSERT_TRUE(dehu_acceso_set_justificante(db(), "A", "/docs/a-justificante.pdf"));
  ASSERT_TRUE(dehu_acceso_set_justificante(db(), "Z", "/x"));  // no row: nothing changes

  // Sorted by at, descending: B at 20 precedes A at 10. Had the refused third record replaced A's
  // row, its 30 would have put A first.
  auto list = dehu_accesos_list(db());
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0), acceso("B", 20, "ana@pc1"));
  DehuAcceso want = acceso("A", 10, "ana@pc1");
  want.justificante = "/docs/a-justificante.pdf";
  EXPECT_EQ(list->at(1), want);
  EXPECT_EQ(**dehu_acceso_find(db(), "A"), want);
  // The key is matched case by case, so "a" misses "A". A miss is a successful call holding an
  // empty optional, not an error.
  EXPECT_EQ(*dehu_acceso_find(db(), "a"), std::nullopt);
  EXPECT_EQ(cli("SELECT count(*) FROM dehu_accesos;"), "2\n");
}

}  // namespace
