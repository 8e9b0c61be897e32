// Agency clients in a real database file.
#include "db/clients.hpp"

#include "db_fixture.hpp"

using namespace vq::db;

namespace {

using ClientsTable = vq::test::TablesTest;

// Read through cli and not through dehu_clients_select, so the upsert is judged by what the table
// holds. Columns are joined by '|', flags show as 0 or 1, and ORDER BY keeps the comparison of the
// whole output stable.
const char* kRows =
    "SELECT nif, nombre, entidad, enabled, deleted, updated_at, updated_by FROM dehu_clients ORDER BY nif;";

TEST_F(ClientsTable, LaterRowWinsAndATieGoesToTheLaterAuthorThenContent) {
  // The nif is trimmed and upper-cased before it serves as the key, and the nombre is trimmed: "
  // 12345678z " is stored as 12345678Z. The result counts the rows written, here 2.
  ASSERT_EQ(*dehu_clients_upsert(db(), {{" 12345678z ", " Ana Pérez ", false, true, false, 100, "a@1"},
                                        {"b1", "Beta SL", true, true, true, 100, "a@1"}}),
            2);
  EXPECT_EQ(cli(kRows), "12345678Z|Ana Pérez|0|1|0|100|a@1\nB1|Beta SL|1|1|1|100|a@1\n");
  struct Case {
    const char* what;
    AgencyClient incoming;
    std::int64_t count;
    std::string row;
  };
  // The cases run in order on one table, so each meets what the earlier ones left, and moving one
  // changes the results. The third sets entidad to 1 under a@1; the fourth then replaces that row
  // because "b@2" is greater than "a@1".
  const std::vector<Case> cases = {
      {"same second, an earlier author keeps the stored row",
       {"12345678Z", "Otra", true, false, true, 100, "a@0"},
       0,
       "12345678Z|Ana Pérez|0|1|0|100|a@1"},
      {"same second and author, the same row writes nothing",
       {"12345678Z", "Ana Pérez", false, true, false, 100, "a@1"},
       0,
       "12345678Z|Ana Pérez|0|1|0|100|a@1"},
      {"same second and author, the greater content wins",
       {"12345678Z", "Ana Pérez", true, true, false, 100, "a@1"},
       1,
       "12345678Z|Ana Pérez|1|1|0|100|a@1"},
      {"same second, the later author wins",
       {"12345678Z", "Otra", true, false, true, 100, "b@2"},
       1,
       "12345678Z|Otra|1|0|1|100|b@2"},
      {"older keeps the stored row, deleted flag included",
       {"b1", "Beta", true, true, false, 99, "b@2"},
       0,
       "B1|Beta SL|1|1|1|100|a@1"},
      {"newer not deleted brings a removed client back",
       {"B1", "Beta SA", true, false, false, 101, "b@2"},
       1,
       "B1|Beta SA|1|0|0|101|b@2"},
  };
  for (const auto& c : cases) {
    auto n = dehu_clients_upsert(db(), {c.incoming});
    ASSERT_TRUE(n) << c.what;
    EXPECT_EQ(*n, c.count) << c.what;
    // The newline ends the match after updated_by, so a longer author such as a@10 cannot pass for
    // a@1.
    EXPECT_NE(cli(kRows).find(c.row + "\n"), std::string::npos) << c.what << "\n" << cli(kRows);
  }
}

TEST_F(ClientsTable, SelectOrdersByNombreBytesAndHidesDeleted) {
  ASSERT_TRUE(dehu_clients_upsert(db(), {{"1", "alfa", false, true, false, 1, ""},
                                         {"2", "Beta", false, true, false, 1, ""},
                                         {"3", "\xC3\x81ngel", false, true, false, 1, ""},
                                         {"4", "Borrado", false, true, true, 1, ""},
                                         {"5", "zeta", false, false, false, 1, ""}}));
  auto names = [](const std::vector<AgencyClient>& list) {
    std::string out;
    for (const auto& c : list) out += c.nombre + ";";
    return out;
  };
  auto shown = dehu_clients_select(db(), false);
  ASSERT_TRUE(shown);
  // Bytes decide, not the alphabet: 'B' is 0x42, 'a' 0x61, 'z' 0x7A and the first byte of the last
  // name 0xC3. The disabled client zeta is still listed, since false hides deleted rows only.
  EXPECT_EQ(names(*shown), "Beta;alfa;zeta;\xC3\x81ngel;");
  auto all = dehu_clients_select(db(), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), "Beta;Borrado;alfa;zeta;\xC3\x81ngel;");
  EXPECT_EQ(all->at(1), (AgencyClient{"4", "Borrado", false, true, true, 1, ""}));
  EXPECT_FALSE(all->at(2).entidad);
  EXPECT_FALSE(all->at(3).enabled);
}

TEST_F(ClientsTable, FailedUpsertIsRolledBack) {
  // The refused key is BAD while the row brings " bad ", so the refusal meets the normalised nif.
  // The good row comes first in the list, so a count of 0 shows that it was undone.
  refuse_key("dehu_clients", "nif", "BAD");
  auto n =
      dehu_clients_upsert(db(), {{"1", "uno", false, true, false, 1, ""}, {" bad ", "x", false, true, false, 1, ""}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "base de datos: refused");
  EXPECT_EQ(cli("SELECT count(*) FROM dehu_clients;"), "0\n");
}

}  // namespace

// The order of versions against its rule, written out once: the later stamp,
// then the greater author, then each other field of the JSON form in the
// form's order, the nif left out; each field decides over every field after
// it. Both the order of the program and that of its upsert are checked.
TEST_F(ClientsTable, EachFieldOfTheFormDecidesInTheFormsOrderInCodeAndInSql) {
  const auto form = vq::json::Json::parse(dehu_client_json({"B1", "b", true, true, true, 2, "b"}));
  std::vector<std::string> order = {"updated_at", "updated_by"};
  // The remaining fields come from the form itself, so a field added to it joins the check at its
  // own place.
  for (const auto& member : form.items()) {
    if (member.key() != "nif" && member.key() != "updated_at" && member.key() != "updated_by")
      order.push_back(member.key());
  }
  // The field that decides is greater in the newer version, every field after
  // it smaller, every field before it equal.
  const auto value = [](const vq::json::Json& like, bool greater) -> vq::json::Json {
    // Only the type of the sample matters. 3 and 1 lie on either side of the form's 2, "c" and "a"
    // on either side of its "b"; a type other than boolean, number or text would need a branch
    // here.
    if (like.is_boolean()) return greater;
    if (like.is_number()) return greater ? 3 : 1;
    return greater ? "c" : "a";
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto newer = form;
    auto older = form;
    // Starting at i leaves the earlier fields equal. For i = 1 both stamps stay 2, updated_by is
    // "c" against "a", and the later fields all favour the older version.
    for (std::size_t j = i; j < order.size(); ++j) {
      newer[order[j]] = value(form[order[j]], j == i);
      older[order[j]] = value(form[order[j]], j != i);
    }
    const auto a = vq::json::read_as<AgencyClient>(newer);
    const auto b = vq::json::read_as<AgencyClient>(older);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_TRUE(dehu_client_later(*a, *b)) << order[i];
    EXPECT_FALSE(dehu_client_later(*b, *a)) << order[i];
    ASSERT_TRUE(dehu_clients_upsert(db(), {*b}));
    EXPECT_EQ(*dehu_clients_upsert(db(), {*a}), 1) << order[i];
    EXPECT_EQ(*dehu_clients_upsert(db(), {*b}), 0) << order[i];
    // Without this the winner would meet the next pair: the row stamped 3 in the first round would
    // beat the 2 of the second.
    cli("DELETE FROM dehu_clients;");
  }
}
