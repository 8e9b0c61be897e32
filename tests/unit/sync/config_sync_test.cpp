// The shared agency configuration file: clients and the agency certificates.
#include "sync/config_sync.hpp"

#include <gtest/gtest.h>

#include "db/clients.hpp"
#include "db/settings.hpp"
#include "office_fixture.hpp"
#include "vault/state.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

// Checks the pass that brings one PC's agency clients and agency certificate choice together with
// the encrypted file in the office's vault folder. A test seeds the PC's database, the shared file
// or both, runs the pass, and then compares the rows, the settings and the stored file.
// Certificates are settled as one list with one time stamp, clients row by row, and the file is
// expected to be rewritten when the PC holds something the file lacks or has in an earlier
// version. Many tests therefore keep the file's bytes from before the pass, to tell a pass that
// took data from one that also wrote.
constexpr const char* kFile = "dehu-config.enc";
constexpr const char* kLabel = "dehu-config";

// The braces fill the record by position: nif, nombre, entidad, enabled, deleted, time, author.
// enabled is derived as the opposite of deleted, so a removed client made here is also a disabled
// one.
db::AgencyClient client(std::string nif, std::string nombre, std::int64_t at, std::string by = "ana@pc1",
                        bool deleted = false) {
  return db::AgencyClient{std::move(nif), std::move(nombre), false, !deleted, deleted, at, std::move(by)};
}

class ConfigFile : public ::testing::Test {
 protected:
  // An absent file gives nullopt, while a text that does not parse is not handled: value() is
  // taken unchecked. Use it where the file is expected to be readable.
  std::optional<sync::DehuConfig> file() {
    auto text = office.read_shared(kFile, kLabel);
    if (!text) return std::nullopt;
    return json::read_text_as<sync::DehuConfig>(*text).value();
  }
  // The bytes as they lie on disk, still encrypted. Comparing these shows that the file was left
  // alone, which comparing the decoded content would not prove.
  std::string raw() { return test::read_file(office.file(kFile)); }
  // Passes no report, so a file that cannot be read counts as a failure here. A failed ASSERT
  // leaves this helper but not the test that called it.
  void run(Pc& pc) {
    auto r = sync::dehu_config_sync(pc.at(), office.vault());
    ASSERT_TRUE(r) << r.error().display();
  }
  // Loads, changes two fields and stores, so the other settings survive. The time is given by the
  // test and not taken from the PC's clock, which lets tests set up exact ties.
  static void set_gestoria(Pc& pc, std::vector<std::string> certs, std::int64_t at) {
    auto s = db::settings_load(pc.db()).value();
    s.dehu_gestoria_certs = std::move(certs);
    s.dehu_gestoria_updated_at = at;
    ASSERT_TRUE(db::settings_store(pc.db(), s));
  }
  static std::pair<std::vector<std::string>, std::int64_t> gestoria(Pc& pc) {
    auto s = db::settings_load(pc.db()).value();
    return {s.dehu_gestoria_certs, s.dehu_gestoria_updated_at};
  }
  // The true asks for removed clients too; they stay in the table as rows marked deleted.
  static std::vector<db::AgencyClient> clients(Pc& pc) { return db::dehu_clients_select(pc.db(), true).value(); }

  Office office;
};

TEST_F(ConfigFile, NothingLocalAndNoFileWritesNothing) {
  Pc a;
  run(a);
  EXPECT_FALSE(std::filesystem::exists(office.file(kFile)));
}

TEST_F(ConfigFile, OneLocalClientCreatesTheFileWithTheCertificateChoice) {
  Pc a;
  set_gestoria(a, {"AAAA", "BBBB"}, 50);
  // The client's time, 40, and the certificate choice's time, 50, are independent: the file
  // carries one stamp for the list and one in the client.
  ASSERT_TRUE(db::dehu_clients_upsert(a.db(), {client("B12345678", "Gestoría Norte", 40)}));
  run(a);
  EXPECT_EQ(file(), (sync::DehuConfig{{"AAAA", "BBBB"}, 50, {client("B12345678", "Gestoría Norte", 40)}}));
  // Exact bytes: compact, keys in their order.
  EXPECT_EQ(*office.read_shared(kFile, kLabel),
            "{\"gestoria_certs\":[\"AAAA\",\"BBBB\"],\"gestoria_updated_at\":50,\"clients\":[{\"nif\":\"B12345678\","
            "\"nombre\":\"Gestoría Norte\",\"entidad\":false,\"enabled\":true,\"deleted\":false,\"updated_at\":40,"
            "\"updated_by\":\"ana@pc1\"}]}");
}

TEST_F(ConfigFile, NewerEmptyCertificateChoiceIsTakenWithoutRewriting) {
  Pc a;
  set_gestoria(a, {"AAAA"}, 50);
  // 60 is later than 50, so the empty list replaces AAAA. An empty list with a time is a choice
  // like any other, not a missing value.
  office.write_shared(kFile, kLabel, "{\"gestoria_certs\":[],\"gestoria_updated_at\":60,\"clients\":[]}");
  const std::string before = raw();
  run(a);
  EXPECT_EQ(gestoria(a), (std::pair<std::vector<std::string>, std::int64_t>{{}, 60}));
  EXPECT_EQ(raw(), before);
}

TEST_F(ConfigFile, EqualCertificateTimesGoToTheGreaterChoiceOnEveryPc) {
  Pc a, b;
  // All three choices carry time 50, so the lists themselves decide: AAAA < CCCC < DDDD.
  set_gestoria(a, {"AAAA"}, 50);
  set_gestoria(b, {"DDDD"}, 50);
  office.write_shared(kFile, kLabel, "{\"gestoria_certs\":[\"CCCC\"],\"gestoria_updated_at\":50,\"clients\":[]}");
  const std::string before = raw();
  run(a);  // the file's choice is the greater: taken, nothing written
  EXPECT_EQ(gestoria(a).first, std::vector<std::string>{"CCCC"});
  EXPECT_EQ(raw(), before);
  run(b);  // this PC's choice is the greater: kept and written
  EXPECT_EQ(gestoria(b).first, std::vector<std::string>{"DDDD"});
  EXPECT_EQ(file()->gestoria_certs, std::vector<std::string>{"DDDD"});
  // PC a still holds CCCC from its first pass. It needs another one to meet DDDD, which the other
  // PC wrote in between.
  run(a);
  EXPECT_EQ(gestoria(a), gestoria(b));
}

TEST_F(ConfigFile, OlderLocalCertificateChoiceIsPushed) {
  Pc a;
  // The local time 70 is later than the file's 50, so the file must take both the list and its
  // time.
  set_gestoria(a, {"AAAA"}, 70);
  office.write_shared(kFile, kLabel, "{\"gestoria_certs\":[\"CCCC\"],\"gestoria_updated_at\":50,\"clients\":[]}");
  run(a);
  EXPECT_EQ(file()->gestoria_certs, std::vector<std::string>{"AAAA"});
  EXPECT_EQ(file()->gestoria_updated_at, 70);
}

TEST_F(ConfigFile, LaterClientWinsIncludingARemovalAndATieGoesToTheLaterAuthor) {
  Pc a;
  // One case per row: Alfa loses to a removal at 200 against 100; Beta ties at 100 and loses
  // because luis@pc2 sorts after ana@pc1; Gamma is the same on both sides.
  ASSERT_TRUE(db::dehu_clients_upsert(
      a.db(), {client("B11111111", "Alfa", 100), client("B22222222", "Beta", 100), client("B33333333", "Gamma", 100)}));
  office.write_shared(kFile, kLabel,
                      sync::dehu_config_write({{},
                                               0,
                                               {client("B11111111", "Alfa", 200, "luis@pc2", true),
                                                client("B22222222", "Beta cambiada", 100, "luis@pc2"),
                                                client("B33333333", "Gamma", 100)}}));
  const std::string before = raw();
  run(a);
  EXPECT_EQ(clients(a), (std::vector<db::AgencyClient>{client("B11111111", "Alfa", 200, "luis@pc2", true),
                                                       client("B22222222", "Beta cambiada", 100, "luis@pc2"),
                                                       client("B33333333", "Gamma", 100)}));
  // The removal arrived as a row, not as a missing one: three rows are stored and two remain once
  // deleted ones are left out.
  EXPECT_TRUE(db::dehu_clients_select(a.db(), false).value().size() == 2);
  EXPECT_EQ(raw(), before) << "the file held the later version of every client";

  // This PC's tie wins by content (same time and author): the file takes it.
  auto gamma = client("B33333333", "Gamma", 100);
  // With time and author equal, the content decides, and true ranks above false. The upsert must
  // count this as one changed row, or the next pass would have nothing to push.
  gamma.entidad = true;
  ASSERT_EQ(db::dehu_clients_upsert(a.db(), {gamma}).value(), 1);
  run(a);
  EXPECT_EQ(file()->clients.back(), gamma);
}

TEST_F(ConfigFile, LocalChangeRewritesTheFileWithEveryRowByName) {
  Pc a;
  ASSERT_TRUE(
      db::dehu_clients_upsert(a.db(), {client("B33333333", "Zeta", 300), client("B11111111", "Alfa", 100, "ana", true),
                                       client("B22222222", "beta", 100)}));
  // The file knows Zeta alone, at 200 against the local 300. The rewrite must bring in the two
  // rows it lacked as well as the newer Zeta.
  office.write_shared(kFile, kLabel, sync::dehu_config_write({{}, 0, {client("B33333333", "Zeta", 200)}}));
  run(a);
  const auto written = file();
  std::vector<std::string> names;
  for (const auto& c : written->clients) names.push_back(c.nombre);
  // Upper case sorts before lower case in byte order, which is why Zeta comes before beta.
  EXPECT_EQ(names, (std::vector<std::string>{"Alfa", "Zeta", "beta"}));  // byte order, deleted row included
}

TEST_F(ConfigFile, LowerCaseNifIsStoredUpperCasedAndRewritten) {
  Pc a;
  // The PC starts with no clients, so the rewrite is caused by the changed spelling of the key
  // alone, not by a local edit.
  office.write_shared(kFile, kLabel, sync::dehu_config_write({{}, 0, {client("b12345678", "Minúscula", 100)}}));
  run(a);
  EXPECT_EQ(clients(a).at(0).nif, "B12345678");
  ASSERT_EQ(file()->clients.size(), 1u);
  EXPECT_EQ(file()->clients[0].nif, "B12345678");
}

TEST_F(ConfigFile, RepeatedNifGoesInFileOrderAndTheIndexKeepsTheLast) {
  Pc a;
  // Rows are applied in file order: Primero is stored at 300, then Segundo at 100 is older and
  // loses.
  office.write_shared(kFile, kLabel,
                      sync::dehu_config_write({{}, 0, {client("B1", "Primero", 300), client("B1", "Segundo", 100)}}));
  run(a);
  EXPECT_EQ(clients(a).at(0).nombre, "Primero");
  // The index kept 100 < local 300: the file was rewritten with the local row.
  ASSERT_EQ(file()->clients.size(), 1u);
  EXPECT_EQ(file()->clients[0].nombre, "Primero");
}

TEST_F(ConfigFile, ReadingRules) {
  // Leaves out deleted, which has a default, and adds a nested unknown key. It is used below both
  // as a good record and inside a text that must fail for another reason.
  const std::string ok_client =
      "{\"nif\":\"B1\",\"nombre\":\"N\",\"entidad\":true,\"enabled\":true,\"updated_at\":5,\"updated_by\":\"x\","
      "\"extra\":[1,{\"y\":2}]}";
  // Readable: absent keys take their defaults, unknown keys are skipped.
  auto read = json::read_text_as<sync::DehuConfig>("{\"clients\":[" + ok_client + "],\"otra\":null}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->gestoria_updated_at, 0);
  EXPECT_TRUE(read->gestoria_certs.empty());
  ASSERT_EQ(read->clients.size(), 1u);
  EXPECT_FALSE(read->clients[0].deleted);
  EXPECT_TRUE(json::read_text_as<sync::DehuConfig>("  {}  "));

  // In order: a list instead of an object, two values in one text, a client without the required
  // entidad, a repeated key, a fraction for a whole number, a number one past the 64-bit signed
  // maximum, a number among texts, and null for a list. An absent list is accepted, but a null one
  // is not.
  const std::vector<std::string> unreadable = {
      "[]",
      "{} {}",
      "{\"clients\":[{\"nif\":\"B1\",\"nombre\":\"N\",\"enabled\":true,\"updated_at\":5,\"updated_by\":\"x\"}]}",
      "{\"clients\":[" + ok_client + "],\"clients\":[]}",
      "{\"gestoria_updated_at\":1.5}",
      "{\"gestoria_updated_at\":9223372036854775808}",
      "{\"gestoria_certs\":[1]}",
      "{\"gestoria_certs\":null}",
  };
  for (const auto& text : unreadable) EXPECT_FALSE(json::read_text_as<sync::DehuConfig>(text)) << text;
}

TEST_F(ConfigFile, UnreadableFileIsReportedAndLeftAsItIs) {
  Pc a;
  ASSERT_TRUE(db::dehu_clients_upsert(a.db(), {client("B12345678", "Local", 10)}));
  // One bad part beside the client records condemns the whole file. In the third text the list
  // EEEE reads well and just the time 1.5 does not, yet EEEE must not be taken.
  const std::vector<std::string> unreadable = {
      "not json",
      "[]",
      "{\"gestoria_certs\":[\"EEEE\"],\"gestoria_updated_at\":1.5,\"clients\":[]}",
      "{\"gestoria_certs\":null,\"clients\":[]}",
      "{\"clients\":{}}",
      "{\"clients\":[],\"clients\":[]}",
      // One second past 9999-12-31T23:59:59Z: no PC of the office made that choice.
      "{\"gestoria_certs\":[\"EEEE\"],\"gestoria_updated_at\":253402300800,\"clients\":[]}",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    office.write_shared(kFile, kLabel, text);
    const std::string before = raw();
    // A fresh report for each text, so exactly one message is expected. The database is not reset,
    // so anything wrongly taken from one text would still show up with the next.
    sync::SyncReport report;
    ASSERT_TRUE(sync::dehu_config_sync(a.at(), office.vault(), &report));
    EXPECT_EQ(report.errors, std::vector<std::string>{"no se ha podido leer el fichero dehu-config.enc de la bóveda "
                                                      "(está dañado o no es de esta bóveda): no se ha tomado nada de "
                                                      "él y se conserva tal como está"});
    EXPECT_EQ(gestoria(a).second, 0) << "nothing of an unreadable file is taken";
    EXPECT_EQ(clients(a), std::vector<db::AgencyClient>{client("B12345678", "Local", 10)});
    EXPECT_EQ(raw(), before) << "never rewritten with this PC's rows only";
    // The same file without a report: the problem has nowhere to be noted, so the pass itself must
    // fail.
    auto alone = sync::dehu_config_sync(a.at(), office.vault());
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().display(), "el fichero dehu-config.enc está dañado o ha sido manipulado");
  }
}

TEST_F(ConfigFile, ClientsThatDoNotReadStayInTheFileAsTheyWereAndTheOthersAreTaken) {
  Pc a;
  ASSERT_TRUE(db::dehu_clients_upsert(a.db(), {client("B12345678", "Local", 10)}));
  // Valid JSON with the wrong type: entidad is a text. Inside a client record this costs that
  // record, not the file.
  const std::string bad_one =
      "{\"nif\":\"B99\",\"nombre\":\"Roto\",\"entidad\":\"sí\",\"enabled\":true,\"updated_at\":5,\"updated_by\":\"x\"}";
  // The types are right here, but the time is one second past the last one accepted, the same
  // limit that makes a whole file unreadable when the certificate choice exceeds it.
  const std::string bad_two =
      "{\"nif\":\"B98\",\"nombre\":\"Futuro\",\"entidad\":true,\"enabled\":true,\"updated_at\":253402300800,"
      "\"updated_by\":\"x\"}";
  office.write_shared(kFile, kLabel,
                      "{\"gestoria_certs\":[\"EEEE\"],\"gestoria_updated_at\":99,\"clients\":[" +
                          db::dehu_client_json(client("A11111111", "Solo en la bóveda", 20, "luis@pc2")) + "," +
                          bad_one + "," + bad_two + "]}");
  sync::SyncReport report;
  ASSERT_TRUE(sync::dehu_config_sync(a.at(), office.vault(), &report));
  EXPECT_EQ(report.errors, std::vector<std::string>{"el fichero dehu-config.enc de la bóveda tiene 2 registros que no "
                                                    "se pueden leer: se han tomado los demás y esos registros se "
                                                    "conservan tal como están"});
  EXPECT_EQ(gestoria(a), (std::pair<std::vector<std::string>, std::int64_t>{{"EEEE"}, 99}));
  // The local row stays and the readable one from the file joins it, sorted by name. Neither B99
  // nor B98 reaches the database.
  EXPECT_EQ(clients(a), (std::vector<db::AgencyClient>{client("B12345678", "Local", 10),
                                                       client("A11111111", "Solo en la bóveda", 20, "luis@pc2")}));
  // The file lacked the local client: rewritten with every row and the two
  // records this PC could not read, as they were.
  EXPECT_EQ(*office.read_shared(kFile, kLabel),
            "{\"gestoria_certs\":[\"EEEE\"],\"gestoria_updated_at\":99,\"clients\":[" +
                db::dehu_client_json(client("B12345678", "Local", 10)) + "," +
                db::dehu_client_json(client("A11111111", "Solo en la bóveda", 20, "luis@pc2")) + "," + bad_one + "," +
                bad_two + "]}");
  const std::string before = raw();
  // Succeeds even without a report: records that do not read are no failure of the pass, unlike a
  // file that does not read. They must also not count as a difference, or the file would be
  // rewritten on every pass.
  ASSERT_TRUE(sync::dehu_config_sync(a.at(), office.vault()));
  EXPECT_EQ(raw(), before) << "nothing newer here: the file stays";
}

TEST_F(ConfigFile, DamagedFileIsReportedInTheListsPassAndChangesNothing) {
  Pc a;
  set_gestoria(a, {"AAAA"}, 5);
  // Written straight to disk, not through write_shared, so the envelope fails to open before there
  // is any JSON to parse.
  test::write_file(office.file(kFile), "VQV1 not an envelope at all, just text");
  sync::SyncReport report;
  ASSERT_TRUE(sync::dehu_config_sync(a.at(), office.vault(), &report));
  EXPECT_EQ(report.errors, std::vector<std::string>{"no se ha podido leer el fichero dehu-config.enc de la bóveda "
                                                    "(está dañado o no es de esta bóveda): no se ha tomado nada de "
                                                    "él y se conserva tal como está"});
  EXPECT_EQ(raw(), "VQV1 not an envelope at all, just text");
}

TEST_F(ConfigFile, LockedFormWithNoVaultOpenDoesNothing) {
  Pc a;
  vault::VaultState state;
  ASSERT_TRUE(db::dehu_clients_upsert(a.db(), {client("B12345678", "Local", 10)}));
  // With no open vault in the state the call succeeds and writes nothing, although a local client
  // is waiting. Once state.open is set, the same call creates the file.
  EXPECT_TRUE(sync::dehu_config_sync_locked(a.db(), state));
  EXPECT_FALSE(std::filesystem::exists(office.file(kFile)));
  state.open = std::make_shared<vault::OpenVault>(office.vault());
  EXPECT_TRUE(sync::dehu_config_sync_locked(a.db(), state));
  EXPECT_TRUE(file().has_value());
}

TEST_F(ConfigFile, ClientFailureKeepsTheCertificateChoiceAlreadyTaken) {
  Pc a;
  // The trigger makes any insert into the clients table fail, while the settings can still be
  // stored.
  ASSERT_TRUE(a.db().with([](db::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON dehu_clients BEGIN SELECT RAISE(ABORT, 'sin espacio'); END");
  }));
  office.write_shared(kFile, kLabel,
                      sync::dehu_config_write({{"AAAA"}, 60, {client("B1", "Uno", 5), client("B2", "Dos", 5)}}));
  const std::string before = raw();
  auto r = sync::dehu_config_sync(a.at(), office.vault());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: sin espacio");
  // The certificate choice is saved before the clients and outside their transaction, so it
  // outlives their rollback. The file is not touched after the failure.
  EXPECT_EQ(gestoria(a), (std::pair<std::vector<std::string>, std::int64_t>{{"AAAA"}, 60}));
  EXPECT_TRUE(clients(a).empty()) << "the clients' transaction is rolled back whole";
  EXPECT_EQ(raw(), before);
}

TEST_F(ConfigFile, DamagedFileFailsWithItsNameAndChangesNothing) {
  Pc a;
  set_gestoria(a, {"AAAA"}, 5);
  test::write_file(office.file(kFile), "VQV1 not an envelope at all, just text");
  auto r = sync::dehu_config_sync(a.at(), office.vault());
  ASSERT_FALSE(r);
  // When the envelope does not open, the error names the file with the vault's org_id in front. A
  // text that opens but does not parse is reported as plain dehu-config.enc.
  EXPECT_EQ(r.error().display(),
            "el fichero " + office.vault().org_id() + ".dehu-config.enc está dañado o ha sido manipulado");
  EXPECT_EQ(raw(), "VQV1 not an envelope at all, just text");
}

}  // namespace

// A newer version's keys, in a client and beside the lists, stay in the file
// as they were when this PC edits the client and writes the file again.
TEST_F(ConfigFile, KeysOfANewerVersionOutliveThisPcsEdit) {
  Pc a;
  office.write_shared(kFile, kLabel,
                      R"({"gestoria_certs":[],"gestoria_updated_at":0,"clients":[)"
                      R"({"nif":"B11111111","nombre":"Alfa","entidad":false,"enabled":true,"deleted":false,)"
                      R"("updated_at":100,"updated_by":"luis@pc2","futuro":{"movil":"600","horas":[9,14]}},)"
                      R"({"nif":"B22222222","nombre":"Beta","entidad":false,"enabled":true,"deleted":false,)"
                      R"("updated_at":100,"updated_by":"luis@pc2"}],"avisos":{"v":2}})");
  // This first pass has to store the unknown keys along with the rows, since the edit below starts
  // from a record that does not carry them.
  run(a);
  // The time 0 is a placeholder: saving as one's own edit stamps the row later than the version
  // held, so the edit wins over the file's 100. The new name still sorts before Beta, which the
  // text search below relies on.
  auto alfa = client("B11111111", "Alfa cambiada", 0);
  ASSERT_TRUE(db::dehu_client_save_own(a.db(), alfa, "ana@pc1"));
  run(a);
  const std::string text = office.read_shared(kFile, kLabel).value();
  EXPECT_NE(text.find(R"("nombre":"Alfa cambiada")"), std::string::npos) << text;
  // Last in its object, and in that client alone.
  EXPECT_NE(text.find(R"("futuro":{"movil":"600","horas":[9,14]}},{"nif":"B22222222")"), std::string::npos) << text;
  // The first and the last occurrence are the same one, so the key did not spread to the other
  // client.
  EXPECT_EQ(text.find("futuro"), text.rfind("futuro")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"avisos":{"v":2}})")) << text;
}
