// The notification-watch commands: the summary figures, the force rule and
// the reply order of a check, and archive marks shared through the vault.
#include "commands/dehu.hpp"

#include <gtest/gtest.h>

#include "cert_maker.hpp"
#include "command_call.hpp"
#include "db/dehu_seen.hpp"
#include "db_fixture.hpp"
#include "office_fixture.hpp"
#include "sync/marks_sync.hpp"
#include "vault/state.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

// Builds a key of fingerprint length, 64 characters. fp('G') holds no hexadecimal digit, so it
// suits only tests that call the functions directly: the argument decoders would refuse it.
std::string fp(char c) { return std::string(64, c); }

// A status of its own holder unless a NIF is given.
db::DehuStatus status(std::string key, std::int64_t checked_at = 1'700'000'000, std::string nif = "") {
  // Models a check that answered: no error, and known_at equal to checked_at. Tests of failed
  // checks reset known_at or set it back themselves. The default NIF differs for each key, so two
  // statuses are never merged by accident.
  db::DehuStatus s;
  // Must come before the next line, which moves the key away.
  s.nif = nif.empty() ? "NIF-" + key : std::move(nif);
  s.fingerprint = std::move(key);
  s.checked_at = checked_at;
  s.known_at = checked_at;
  return s;
}

// An item with seen set is an archived one and is left out of the pending figures.
db::DehuItem item(std::string id, bool seen = false) {
  db::DehuItem i;
  i.identificador = std::move(id);
  i.seen = seen;
  return i;
}

// With on false the certificate is known to the PC but not watched, so a status stored for it must
// not be counted.
db::CertMeta watched(std::string fingerprint, bool on = true) {
  db::CertMeta m;
  m.fingerprint = std::move(fingerprint);
  m.dehu_enabled = on;
  return m;
}

// A client counts as watched only while it is enabled and not deleted; the two flags let a test
// switch off each condition alone.
db::AgencyClient client(std::string nif, bool enabled = true, bool deleted = false) {
  db::AgencyClient c;
  c.nif = std::move(nif);
  c.nombre = "Cliente";
  c.enabled = enabled;
  c.deleted = deleted;
  return c;
}

// A stored status whose holder is not watched adds nothing, not even its check time, so
// last_checked_at stays null. A watched holder without a stored status does not count as checked
// either.
TEST(DehuSummary, NothingWatchedOrNothingStored) {
  EXPECT_EQ(commands::dehu_summary_to_json(commands::dehu_summary_compute({}, {}, {status(fp('A'))})).dump(),
            R"({"checked":0,"with_pending":0,"pending":0,"errors":0,"last_checked_at":null})");
  EXPECT_EQ(commands::dehu_summary_compute({watched(fp('A'))}, {}, {}), commands::DehuSummary{});
}

// Seven statuses go in and four count. Pending is 1 from archived_two, 3 from counts_only, 0 from
// all_archived and 0 from failed, which makes 4 over two holders.
TEST(DehuSummary, CountsOnlyWatchedHolders) {
  auto archived_two = status(std::string(64, 'a'), 100);  // stored in lower case: still matches
  archived_two.items = {item("1", true), item("2"), item("3", true)};
  // This status has no item list, so its two counters stand in for it: 2 + 1 = 3 pending.
  auto counts_only = status(fp('B'), 300);
  counts_only.notificaciones = 2;
  counts_only.comunicaciones = 1;
  auto all_archived = status(fp('C'), 50);
  all_archived.items = {item("4", true)};
  // A list that is present wins over the counter: its one item is archived, so the holder has 0
  // pending and not 9.
  all_archived.notificaciones = 9;
  auto failed = status("NIF:B12345678", 900);
  failed.error = "DEHú ha rechazado la consulta (4102): no dado de alta";
  failed.known_at.reset();  // no check of it ever answered
  failed.notificaciones = 5;
  // This status and the next two are newer than the counted ones, at 5000, 6000 and 7000. If one
  // of them slipped in, last_checked_at would show it as well as the totals.
  auto switched_off = status(fp('D'), 5000);
  switched_off.notificaciones = 4;
  auto deleted_client = status("NIF:X1234567L", 6000);
  deleted_client.notificaciones = 4;
  auto disabled_client = status("NIF:Y1234567X", 7000);
  disabled_client.notificaciones = 4;

  // The client given as b12345678 has to match the status key NIF:B12345678, so client NIFs are
  // compared without regard to case and with the prefix added.
  const auto s = commands::dehu_summary_compute(
      {watched(fp('A')), watched(fp('B')), watched(fp('C')), watched(fp('D'), false)},
      {client("b12345678"), client("X1234567L", true, true), client("Y1234567X", false)},
      {archived_two, counts_only, all_archived, failed, switched_off, deleted_client, disabled_client});
  EXPECT_EQ(s.checked, 4u);
  EXPECT_EQ(s.with_pending, 2u);
  EXPECT_EQ(s.pending, 1u + 3u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.last_checked_at, 900);  // the failed check counts here
}

// Pending items are joined by the holder's NIF and then by identifier. Added up per certificate
// the lists would give 2 + 3 + 1 + 1 + 2 + 2 = 11; joined they give 7.
TEST(DehuSummary, EachNotificationOnceWhicheverCertificateReadItAndWhatAFailedCheckStillKnows) {
  // A company read with three representatives' certificates, a renewed
  // person's two certificates, and a holder whose last check failed but
  // whose last good one listed two notifications.
  auto rep1 = status(fp('A'), 100, "B12345678");
  rep1.items = {item("S-1"), item("S-2"), item("S-3", true)};
  // Lower case and a trailing space: the NIF has to be normalised before grouping, or this
  // certificate would form a second company and count S-1 and S-2 again.
  auto rep2 = status(fp('B'), 200, "b12345678 ");
  rep2.items = {item("S-1"), item("S-2"), item("S-4")};
  auto rep3 = status(fp('C'), 300, "B12345678");
  rep3.items = {item("S-2")};
  auto old_cert = status(fp('D'), 100, "12345678Z");
  old_cert.items = {item("P-1")};
  auto renewed = status(fp('E'), 400, "12345678Z");
  renewed.items = {item("P-1"), item("P-2")};
  auto down = status(fp('F'), 900, "87654321X");
  down.error = "no se ha podido conectar con DEHú: HTTP 503 Service Unavailable";
  // The last answer came at 500 and the failure at 900. The items known since 500 still count as
  // pending, while the status also counts as an error.
  down.known_at = 500;
  down.items = {item("D-1"), item("D-2")};
  auto down_never = status(fp('G'), 900, "11111111H");
  down_never.error = "no se ha podido conectar con DEHú: HTTP 503 Service Unavailable";
  down_never.known_at.reset();
  down_never.notificaciones = 7;  // never shown: nothing is known

  std::vector<db::CertMeta> meta;
  for (char c : std::string("ABCDEFG")) meta.push_back(watched(fp(c)));
  const auto s = commands::dehu_summary_compute(meta, {}, {rep1, rep2, rep3, old_cert, renewed, down, down_never});
  // Checks and errors are counted per certificate, so the three representatives give three checks.
  // The holders with something pending are counted per NIF: the company, the renewed person and
  // the one whose check failed.
  EXPECT_EQ(s.checked, 7u);
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(s.pending, 3u + 2u + 2u);  // S-1, S-2, S-4; P-1, P-2; D-1, D-2
  EXPECT_EQ(s.with_pending, 3u);
  EXPECT_EQ(s.last_checked_at, 900);
}

// The merge takes the time and error from the new failed check, and the items, counters, oldest
// date, certificate used and known_at from the stored status. A network failure therefore does not
// empty what the user sees.
TEST(DehuCheck, AFailedCheckKeepsTheLastKnownItemsWithTheirTime) {
  auto good = status(fp('A'), 100);
  good.items = {item("N-1"), item("N-2", true)};
  good.notificaciones = 13;
  good.oldest_ts = 50;
  good.via = fp('A');
  good.archived = 1;
  auto failed = status(fp('A'), 200);
  // The helper marks every status as answered, so a failure has to drop known_at to say that it
  // learned nothing itself.
  failed.known_at.reset();
  failed.error = "no se ha podido conectar con DEHú: HTTP 503 Service Unavailable";

  const auto kept = db::dehu_status_keeping_known(failed, good);
  EXPECT_EQ(kept.checked_at, 200);
  EXPECT_EQ(kept.error, failed.error);
  EXPECT_EQ(kept.known_at, 100);
  EXPECT_EQ(kept.items, good.items);
  EXPECT_EQ(kept.notificaciones, 13u);
  EXPECT_EQ(kept.oldest_ts, 50);
  EXPECT_EQ(kept.via, fp('A'));
  EXPECT_EQ(kept.archived, 1u);
  // Another failure keeps the same knowledge and its time.
  auto again = failed;
  again.checked_at = 300;
  // The previous status is itself a kept one, checked at 200. Its known_at of 100 must pass
  // through; taking its checked_at would make old items look newer after each failure.
  EXPECT_EQ(db::dehu_status_keeping_known(again, kept).known_at, 100);
  // Nothing known before: nothing kept.
  auto never = failed;
  // With an error and no known_at, the previous status knew nothing. The result must equal the one
  // for a holder with no stored status at all.
  never.known_at.reset();
  const auto none = db::dehu_status_keeping_known(failed, never);
  EXPECT_EQ(none.known_at, std::nullopt);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(db::dehu_status_keeping_known(failed, std::nullopt), none);
  // A status stored before the time was kept knew its items when it had no error.
  auto older = good;
  // Without an error, a missing known_at is read as the time of that check, here 100. The error is
  // what tells this case from the one before.
  older.known_at.reset();
  EXPECT_EQ(db::dehu_status_keeping_known(failed, older).known_at, 100);
  // A good check is stored as it is, knowing its items now.
  auto fresh = status(fp('A'), 400);
  // The new status has no error, so known_at becomes its own checked_at, 400. Its empty list is a
  // real answer and replaces the older items.
  fresh.known_at.reset();
  EXPECT_EQ(db::dehu_status_keeping_known(fresh, kept).known_at, 400);
  EXPECT_TRUE(db::dehu_status_keeping_known(fresh, kept).items.empty());
}

// A refusal is recent while its age is under 604,800 seconds, which is 7 days of 86,400. At
// 604,799 it is still reused; at exactly 604,800 the holder is asked again.
TEST(DehuCheck, ForceRuleHonoursRecentRefusalsWith4102And4103Only) {
  const std::int64_t now = 1'700'000'000;
  // The age is in seconds before now; a negative one puts the check after now, as a clock set back
  // would, and still counts as recent.
  struct Case {
    std::optional<std::string> error;
    std::int64_t age;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"DEHú ha rechazado la consulta (4102): no dado de alta", 604'799, true},
      {"DEHú ha rechazado la consulta (4102): no dado de alta", 604'800, false},
      {"DEHú ha rechazado la consulta (4103): certificado no autorizado", 0, true},
      {"DEHú ha rechazado la consulta (4103): certificado no autorizado", -3600, true},  // in the future
      {"DEHú ha rechazado la consulta (4101): no autorizado", 10, false},
      {"no se ha podido conectar con DEHú: error 4102 de red", 10, true},  // any text carrying the code
      {std::nullopt, 10, false},
  };
  for (const auto& c : cases) {
    auto s = status(fp('A'), now - c.age);
    s.error = c.error;
    EXPECT_EQ(commands::dehu_refusal_recent(s, now), c.reused) << c.error.value_or("(sin error)") << " " << c.age;
  }
}

// The plan splits the targets into those to query and those answered from the store, and the
// finish step joins them with the fresh results. The force flag does not override a recent
// refusal: it is what makes the stored one be reused.
TEST(DehuCheck, PlanReusesRefusalsOnlyWhenForcedAndRepliesInGroups) {
  Pc pc;
  const std::int64_t now = 1'700'000'000;
  auto refused = status(fp('B'), now - 100);
  refused.error = "DEHú ha rechazado la consulta (4102): no dado de alta";
  refused.items = {item("viejo")};
  ASSERT_TRUE(db::dehu_status_upsert(pc.db(), refused));
  // The archive mark is stored apart from the status, whose own item still says not seen. The two
  // are joined when the status is loaded.
  ASSERT_TRUE(db::dehu_seen_set_archived(pc.db(), {{"viejo", fp('B')}}, true, "ana@pc1"));

  // Makes a new set of targets for each plan: two that can be queried and one that failed before
  // any query, since no certificate can sign for it.
  auto targets = [] {
    dehu::ResolvedTargets r;
    r.targets = {dehu::DehuTarget{fp('A'), "1", "A", {{fp('A'), {}}}},
                 dehu::DehuTarget{fp('B'), "2", "B", {{fp('B'), {}}}}};
    r.failed = {status("NIF:B12345678", now)};
    r.failed[0].error = std::string(dehu::kNoSignerText);
    return r;
  };
  // Without force both holders are queried, the one refused 100 seconds ago included.
  auto unforced = commands::dehu_check_plan(pc.db(), targets(), false, now);
  EXPECT_EQ(unforced.query.size(), 2u);
  EXPECT_TRUE(unforced.reused.empty());

  auto plan = commands::dehu_check_plan(pc.db(), targets(), true, now);
  ASSERT_EQ(plan.query.size(), 1u);
  EXPECT_EQ(plan.query[0].holder_key, fp('A'));
  ASSERT_EQ(plan.reused.size(), 1u);
  EXPECT_EQ(plan.reused[0].archived, 1u);  // as the store loads it

  auto fresh = status(fp('A'), now);
  fresh.via = fp('A');
  // The reply lists the targets that failed to resolve, then the reused statuses, then the fresh
  // ones, whatever order they were asked in.
  const auto reply = commands::dehu_check_finish(pc.db(), std::move(plan), {fresh});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 3u);
  EXPECT_EQ((*reply)[0]["fingerprint"], "NIF:B12345678");
  EXPECT_EQ((*reply)[1]["fingerprint"], fp('B'));
  EXPECT_EQ((*reply)[1]["items"][0]["seen"], true);
  EXPECT_EQ((*reply)[2]["via"], fp('A'));
  // Only the fresh status was written; the failed one is not stored.
  EXPECT_TRUE(db::dehu_status_by_key(pc.db(), fp('A')).value());
  EXPECT_FALSE(db::dehu_status_by_key(pc.db(), "NIF:B12345678").value());
  // The reused status keeps its old check time. Writing it again with the present time would
  // extend the refusal's 7 days at each forced check.
  EXPECT_EQ(db::dehu_status_by_key(pc.db(), fp('B')).value()->checked_at, now - 100);
}

// A dispatcher call with a scratch application.
class DehuCommands : public ::testing::Test {
 protected:
  // Commands look up their shared states by type in the application, so both have to be registered
  // before the first call.
  DehuCommands() {
    app->manage<db::Db>(db);
    app->manage<vault::VaultState>(vault_state);
  }
  // The test clock outlives the fixture; left set, it would give later tests a frozen time.
  ~DehuCommands() override { util::clear_test_clock(); }
  // The reply of one call, waiting for an asynchronous one.
  commands::ReplyValue invoke(const std::string& name, json::Json args) {
    return test::call_command(app, name, std::move(args)).value;
  }
  // The database is created inside this directory, so home has to stay declared before migrated:
  // members are built in this order and destroyed in reverse.
  test::ScratchHome home;
  test::MigratedDb migrated{home.path()};
  std::shared_ptr<util::AppHandle> app = std::make_shared<util::AppHandle>();
  std::shared_ptr<db::Db> db = migrated.shared();
  std::shared_ptr<vault::VaultState> vault_state = std::make_shared<vault::VaultState>();
};

// Arguments are decoded before any work starts, so a bad one is answered with its text alone.
// Unknown keys such as extra are ignored, and an empty list is a valid request with an empty
// reply.
TEST_F(DehuCommands, CheckArgumentsAndAnEmptyList) {
  EXPECT_EQ(invoke("dehu_check", {{"fingerprints", json::Json::array()}}).error(),
            "invalid args `force` for command `dehu_check`: command dehu_check missing required key force");
  EXPECT_EQ(invoke("dehu_check", {{"fingerprints", json::Json::array()}, {"force", "true"}}).error(),
            "invalid args `force` for command `dehu_check`: invalid type: string, expected a boolean");
  EXPECT_EQ(invoke("dehu_check", {{"fingerprints", "AB"}, {"force", true}}).error(),
            "invalid args `fingerprints` for command `dehu_check`: invalid type: string, expected a sequence");
  EXPECT_EQ(invoke("dehu_check", {{"fingerprints", json::Json::array()}, {"force", false}, {"extra", 1}}).value(),
            "[]");
  // A holder key that names nothing watched on this PC: nothing is queried.
  EXPECT_EQ(invoke("dehu_check", {{"fingerprints", {fp('A'), "NIF:B12345678"}}, {"force", true}}).value(), "[]");
}

TEST_F(DehuCommands, SummaryOfTheStore) {
  // The holder has to be watched first, or the stored status would be left out and every figure
  // would be zero.
  ASSERT_TRUE(db::meta_set_dehu_batch(*db, {fp('A')}, true, "ana@pc1"));
  auto s = status(fp('A'), 1234);
  s.items = {item("1"), item("2")};
  ASSERT_TRUE(db::dehu_status_upsert(*db, s));
  ASSERT_TRUE(db::dehu_seen_set_archived(*db, {{"2", fp('A')}}, true, "ana@pc1"));
  EXPECT_EQ(invoke("dehu_summary", json::Json::object()).value(),
            R"({"checked":1,"with_pending":1,"pending":1,"errors":0,"last_checked_at":1234})");
}

// The reply is the number of marks that changed. Repeating the same state in the same second
// changes nothing and gives 0; restoring one second later gives 1.
TEST_F(DehuCommands, ArchiveMarksMoveOnlyForward) {
  util::set_test_clock_seconds(1'700'000'000);
  const json::Json one = json::Json::array({json::Json::array({"N1", std::string(64, 'a')})});
  EXPECT_EQ(invoke("dehu_archive", {{"items", one}, {"archived", true}}), commands::ReplyValue("1"));
  EXPECT_EQ(invoke("dehu_archive", {{"items", one}, {"archived", true}}).value(), "0");  // same second
  util::set_test_clock_seconds(1'700'000'001);
  EXPECT_EQ(invoke("dehu_archive", {{"items", one}, {"archived", false}}).value(), "1");
  EXPECT_EQ(invoke("dehu_archive", {{"items", json::Json::array()}, {"archived", true}}).value(), "0");
  const auto marks = db::dehu_seen_list(*db).value();
  // Restoring updates the existing mark instead of deleting it or adding a second one. The key
  // sent in lower case is stored in upper case.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].fingerprint, fp('A'));
  EXPECT_FALSE(marks[0].seen);
  EXPECT_EQ(marks[0].at, 1'700'000'001);
}

// The clock stands still, so all three marks carry the same time. An opposite state must still win
// over an equal time, or a quick undo would be lost: pending goes 1, 2, 1 while N2 is never
// touched.
TEST_F(DehuCommands, ArchivedAndRestoredWithinOneSecondIsRestored) {
  util::set_test_clock_seconds(1'700'000'000);
  ASSERT_TRUE(db::meta_set_dehu_batch(*db, {fp('A')}, true, "ana@pc1"));
  auto s = status(fp('A'));
  s.items = {item("N1"), item("N2")};
  ASSERT_TRUE(db::dehu_status_upsert(*db, s));
  const json::Json one = json::Json::array({json::Json::array({"N1", fp('A')})});
  const auto pending = [&] {
    return json::parse_strict(invoke("dehu_summary", json::Json::object()).value()).value()["pending"];
  };
  EXPECT_EQ(invoke("dehu_archive", {{"items", one}, {"archived", true}}).value(), "1");
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(invoke("dehu_archive", {{"items", one}, {"archived", false}}).value(), "1");
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(invoke("dehu_archive", {{"items", one}, {"archived", true}}).value(), "1");
  EXPECT_EQ(pending(), 1);
}

// Each item has to be a pair of two strings, identifier and holder key. The whole list is decoded
// before the first write, so no case may leave a mark behind.
TEST_F(DehuCommands, ArchiveArgumentsOfTheWrongShapeStoreNothing) {
  const std::vector<std::pair<json::Json, std::string>> cases = {
      {json::Json::array({json::Json::array({"N1"})}), "invalid length 1, expected a tuple of size 2"},
      {json::Json::array({json::Json::array({"N1", "A", "B"})}), "invalid length 3, expected a tuple of size 2"},
      {json::Json::array({json::Json::array({"N1", 5})}), "invalid type: integer, expected a string"},
      {json::Json::array({"N1"}), "invalid type: string, expected a tuple of size 2"},
      {json::Json::object(), "invalid type: map, expected a sequence"},
  };
  for (const auto& [items, cause] : cases) {
    EXPECT_EQ(invoke("dehu_archive", {{"items", items}, {"archived", true}}).error(),
              "invalid args `items` for command `dehu_archive`: " + cause);
  }
  EXPECT_EQ(invoke("dehu_archive", {{"items", json::Json::array()}}).error(),
            "invalid args `archived` for command `dehu_archive`: command dehu_archive missing required key archived");
  EXPECT_TRUE(db::dehu_seen_list(*db).value().empty());
}

TEST(DehuArchive, MarksReachAnotherPcThroughTheSharedFile) {
  Office office;
  Pc one, two;
  // Each PC has its own database and its own open vault, and both vaults belong to the same
  // office. The shared file is the only way for marks to pass between them.
  vault::VaultState open_one, open_two;
  open_one.open = std::make_shared<vault::OpenVault>(office.vault());
  open_two.open = std::make_shared<vault::OpenVault>(office.vault());

  one.at();
  ASSERT_EQ(commands::dehu_archive(one.db(), open_one, {{"N1", fp('A')}, {"C1", "NIF:b12345678"}}, true).value(), 2);
  // The second PC's next pass brings them in.
  two.at();
  // An empty list still runs the exchange with the shared file. The reply is 0 because it counts
  // the marks the caller asked for, not the two that arrived.
  ASSERT_EQ(commands::dehu_archive(two.db(), open_two, {}, true).value(), 0);
  auto marks = db::dehu_seen_list(two.db()).value();
  ASSERT_EQ(marks.size(), 2u);
  two.at();
  ASSERT_EQ(commands::dehu_archive(two.db(), open_two, {{"N1", fp('A')}}, false).value(), 1);
  one.at(5);
  // The first PC had archived N1 itself, but the restore made later on the second PC replaces its
  // mark. C1 was not touched again and stays archived.
  ASSERT_EQ(commands::dehu_archive(one.db(), open_one, {}, true).value(), 0);
  marks = db::dehu_seen_list(one.db()).value();
  ASSERT_EQ(marks.size(), 2u);
  for (const auto& m : marks) {
    EXPECT_EQ(m.seen, m.identificador != "N1") << m.identificador;
    if (m.identificador == "C1") {
      // The client key was sent as NIF:b12345678; it is stored and shared in upper case, so that
      // both PCs name the holder alike.
      EXPECT_EQ(m.fingerprint, "NIF:B12345678");
    }
  }
}

TEST(DehuArchive, AFailedMergeIsReportedButTheLocalMarksStay) {
  Office office;
  Pc pc;
  vault::VaultState open;
  open.open = std::make_shared<vault::OpenVault>(office.vault());
  // Another office's key: the shared file cannot be read.
  office.write_shared(std::string(sync::kSeenFileName), std::string(sync::kSeenLabel), "[]");
  // The file was written with the office's key. Replacing the key of the open vault with random
  // bytes makes decryption fail, which is reported as a damaged file.
  const auto other = util::random_bytes(32);
  open.open->key = vault::VaultKey(std::span<const std::uint8_t, 32>(other.data(), 32));
  pc.at();
  const auto r = commands::dehu_archive(pc.db(), open, {{"N1", fp('A')}}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "el fichero " + office.vault().org_id() + ".dehu-seen.enc está dañado o ha sido manipulado");
  // The mark is stored locally before the merge and is not rolled back when the merge fails, so an
  // error reply does not mean that nothing was saved.
  EXPECT_EQ(db::dehu_seen_list(pc.db()).value().size(), 1u);
}

}  // namespace
