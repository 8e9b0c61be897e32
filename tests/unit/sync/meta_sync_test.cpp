// The vault metadata pass: which side wins, what is counted, what is written.
#include "sync/meta_sync.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "db/cert_meta.hpp"
#include "db_fixture.hpp"
#include "office_fixture.hpp"
#include "vault/entries.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

std::string fp_of(char c) { return std::string(64, c); }

db::CertMeta meta(std::string fp, std::string alias, std::int64_t at, std::string by = "ana@pc1") {
  db::CertMeta m;
  m.fingerprint = std::move(fp);
  m.alias = std::move(alias);
  m.tags = {"renta"};
  m.updated_at = at;
  m.updated_by = std::move(by);
  return m;
}

vault::VaultEntry entry(std::string fp, db::CertMeta m) {
  vault::CertSnapshot s;
  s.holder = "TITULAR " + fp.substr(0, 4);
  s.issuer_cn = "AC PRUEBAS";
  s.not_after = "2030-01-01T00:00:00Z";
  s.not_after_ts = 1'893'456'000;
  return vault::VaultEntry{std::move(fp), std::move(s), std::move(m)};
}

class MetaSync : public ::testing::Test {
 protected:
  void put_entry(const vault::VaultEntry& e) {
    ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), e));
  }
  vault::VaultEntry read_entry(const std::string& fp) { return vault::read_meta_entry(office.vault(), fp).value(); }
  std::size_t history_count() {
    const auto dir = office.dir() / "certs" / "history";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  sync::MetaSyncResult run(Pc& pc, const std::vector<std::string>& fps) {
    auto r = sync::vault_meta_sync(pc.at(), office.vault(), fps);
    if (!r) ADD_FAILURE() << r.error().display();
    return r.value_or(sync::MetaSyncResult{});
  }
  Office office;
};

TEST_F(MetaSync, EmptyVault) {
  Pc a(1'800'000'000);
  auto r = run(a, {fp_of('A')});
  EXPECT_EQ(r.report, (sync::SyncReport{0, 0, 0, 0, a.now(), {}, {}}));
  EXPECT_TRUE(r.vault_only.empty());
  EXPECT_EQ(sync::sync_report_json(r.report),
            "{\"pulled\":0,\"pushed\":0,\"available\":0,\"linked\":0,\"synced_at\":" + std::to_string(a.now()) + "}");
}

TEST_F(MetaSync, EachDirectionAndTiesOfTimes) {
  Pc a;
  const std::string pull = fp_of('A'), push = fp_of('B'), tie_pull = fp_of('C'), none = fp_of('D'),
                    tie_push = fp_of('E'), same = fp_of('F');
  put_entry(entry(pull, meta(pull, "del vault", 200, "luis@pc2")));
  put_entry(entry(push, meta(push, "viejo", 100, "luis@pc2")));
  put_entry(entry(tie_pull, meta(tie_pull, "vault igual", 300, "luis@pc2")));
  put_entry(entry(none, meta(none, "sin fila local", 0, "luis@pc2")));
  put_entry(entry(tie_push, meta(tie_push, "a del vault", 300)));
  put_entry(entry(same, meta(same, "la misma", 300)));
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(pull, "local viejo", 100)));
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(push, "local nuevo", 200)));
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(tie_pull, "local igual", 300)));
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(tie_push, "b local", 300)));
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(same, "la misma", 300)));
  const std::size_t history_before = history_count();

  auto r = run(a, {pull, push});
  // The later vault copy, the row this PC lacked (time 0 included), and the
  // tie whose vault author is the later.
  EXPECT_EQ(r.report.pulled, 3u);
  EXPECT_EQ(r.report.pushed, 2u);  // the later local row, and the tie whose local content is the greater
  EXPECT_EQ(r.report.linked, 2u);
  EXPECT_EQ(r.report.available, 4u);
  EXPECT_TRUE(r.report.errors.empty());

  EXPECT_EQ(db::cert_meta_get(a.db(), pull).value(), meta(pull, "del vault", 200, "luis@pc2"));
  EXPECT_EQ(db::cert_meta_get(a.db(), none).value(), meta(none, "sin fila local", 0, "luis@pc2"));
  EXPECT_EQ(read_entry(push).meta, meta(push, "local nuevo", 200));
  EXPECT_EQ(db::cert_meta_get(a.db(), tie_pull).value(), meta(tie_pull, "vault igual", 300, "luis@pc2"));
  EXPECT_EQ(read_entry(tie_push).meta, meta(tie_push, "b local", 300));
  EXPECT_EQ(history_count(), history_before + 2) << "two pushes, one history version each";

  // A second pass finds everything equal.
  auto again = run(a, {pull, push});
  EXPECT_EQ(again.report.pulled + again.report.pushed, 0u);
  EXPECT_EQ(history_count(), history_before + 2);
}

// The order compares the copies as the database keeps them, so a copy that
// differs only in how its tags are written is the same copy.
TEST_F(MetaSync, TheOrderOfCopies) {
  const auto m = [](std::string alias, std::int64_t at, std::string by, std::vector<std::string> tags) {
    auto x = meta(fp_of('A'), std::move(alias), at, std::move(by));
    x.tags = std::move(tags);
    return x;
  };
  struct Case {
    const char* what;
    db::CertMeta a, b;
    bool a_later, b_later;
  };
  const std::vector<Case> cases = {
      {"later time", m("a", 2, "a", {}), m("z", 1, "z", {}), true, false},
      {"same time, later author", m("a", 1, "b", {}), m("z", 1, "a", {}), true, false},
      {"same time and author, greater alias", m("b", 1, "a", {}), m("a", 1, "a", {}), true, false},
      {"same time and author, greater tags", m("a", 1, "a", {"y"}), m("a", 1, "a", {"x"}), true, false},
      {"the same copy", m("a", 1, "a", {"x"}), m("a", 1, "a", {"x"}), false, false},
      {"tags written otherwise", m("a", 1, "a", {" x ", "X", "y"}), m("a", 1, "a", {"x,y"}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync::meta_later(c.a, c.b), c.a_later) << c.what;
    EXPECT_EQ(sync::meta_later(c.b, c.a), c.b_later) << c.what;
  }
}

TEST_F(MetaSync, VaultOnlyListCarriesThePushedMetadataInListingOrder) {
  Pc a;
  const std::string fp = fp_of('E');
  put_entry(entry(fp, meta(fp, "vault", 100)));
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(fp, "local", 500)));
  auto r = run(a, {});
  EXPECT_EQ(r.report, (sync::SyncReport{0, 1, 1, 0, a.now(), {}, {}}));
  ASSERT_EQ(r.vault_only.size(), 1u);
  EXPECT_EQ(r.vault_only[0].meta.alias, "local");
  EXPECT_EQ(r.vault_only[0].snapshot.holder, "TITULAR EEEE");
}

TEST_F(MetaSync, CaseOfFingerprintsAndRepeatedFingerprints) {
  Pc a;
  const std::string upper = fp_of('F');
  const std::string lower = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  put_entry(entry(lower, meta(lower, "minúsculas", 100)));
  auto r = run(a, {upper, lower, upper});
  EXPECT_EQ(r.report.linked, 1u) << "an entry counts once however many fingerprints match";
  EXPECT_EQ(r.report.available, 0u);
  auto row = db::cert_meta_get(a.db(), upper).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->fingerprint, upper);
  EXPECT_EQ(row->alias, "minúsculas");
}

// Pulled rows that cannot be stored (the local disk full) are named in the
// report; the pass still answers with the vault's entries.
TEST_F(MetaSync, DatabaseFailureMidwayKeepsTheEarlierPullsAndIsReported) {
  Pc a;
  for (char c : std::string("12345")) put_entry(entry(fp_of(c), meta(fp_of(c), "vault", 100)));
  const auto listed = vault::list_vault_entries(office.vault()).value();
  const std::string failing = listed[2].fingerprint;
  ASSERT_TRUE(a.db().with([&](db::Connection& c) {
    return c.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON cert_meta WHEN NEW.fingerprint = '" + failing +
                           "' BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  }));
  auto r = sync::vault_meta_sync(a.at(), office.vault(), {});
  ASSERT_TRUE(r) << r.error().display();
  const std::string text =
      "los cambios recibidos de la bóveda no se han podido guardar en este equipo (se reintentará): base de datos: "
      "disco lleno";
  EXPECT_EQ(r->report.errors, std::vector<std::string>{text});
  EXPECT_EQ(r->report.unread, std::vector<std::string>{text});
  EXPECT_EQ(r->vault_only.size(), 5u);
  for (std::size_t i = 0; i < listed.size(); ++i)
    EXPECT_EQ(db::cert_meta_get(a.db(), listed[i].fingerprint).value().has_value(), i < 2) << i;
}

// Writes into the vault that fail (here the history folder is a file, so no
// earlier version can be kept) are reported; the pass goes on with the other
// entries, and the next pass writes what is still later on this PC.
TEST_F(MetaSync, FailedWritesAreReportedAndThePassGoesOn) {
  Pc a;
  const std::string one = fp_of('1'), two = fp_of('2'), pulled = fp_of('3');
  for (const auto& fp : {one, two}) {
    put_entry(entry(fp, meta(fp, "vault", 100)));
    ASSERT_TRUE(db::cert_meta_put(a.db(), meta(fp, "local", 200)));
  }
  put_entry(entry(pulled, meta(pulled, "del vault", 300, "luis@pc2")));
  const auto history = office.dir() / "certs" / "history";
  std::filesystem::remove_all(history);
  test::write_file(history, "no es una carpeta");

  auto r = run(a, {});
  ASSERT_EQ(r.report.errors.size(), 1u) << "each text once";
  EXPECT_NE(r.report.errors[0].find("error de acceso a la carpeta de la bóveda"), std::string::npos)
      << r.report.errors[0];
  EXPECT_EQ(r.report.pushed, 0u);
  EXPECT_EQ(r.report.pulled, 1u) << "the other entries go on";
  EXPECT_EQ(read_entry(one).meta.alias, "vault");
  ASSERT_EQ(r.vault_only.size(), 3u);
  for (const auto& e : r.vault_only) EXPECT_NE(e.meta.alias, "vault") << "the list shows this PC's metadata";

  std::filesystem::remove(history);
  auto again = run(a, {});
  EXPECT_TRUE(again.report.errors.empty());
  EXPECT_EQ(again.report.pushed, 2u);
  EXPECT_EQ(read_entry(two).meta, meta(two, "local", 200));
}

TEST_F(MetaSync, ClockBefore1970GivesZero) {
  Pc a(-100'000);
  EXPECT_EQ(run(a, {}).report.synced_at, 0);
}

TEST_F(MetaSync, DamagedEntryIsNamedAndLeftAsItIsWhileTheOthersSync) {
  Pc a;
  const std::string good = fp_of('1'), bad = fp_of('2');
  put_entry(entry(good, meta(good, "bueno", 100)));
  put_entry(entry(bad, meta(bad, "malo", 100)));
  const auto bad_file = office.dir() / "certs" / (bad + ".meta.enc");
  std::string raw = test::read_file(bad_file);
  raw[20] ^= 0x40;
  test::write_file(bad_file, raw);

  auto r = sync::vault_meta_sync(a.at(), office.vault(), {});
  ASSERT_TRUE(r) << r.error().display();
  const std::string text = "se ha dejado fuera de la lista un certificado de la bóveda: el fichero " + bad +
                           ".meta.enc está dañado o ha sido manipulado";
  EXPECT_EQ(r->report.errors, std::vector<std::string>{text});
  EXPECT_EQ(r->report.unread, std::vector<std::string>{text});
  EXPECT_EQ(r->report.pulled, 1u);
  EXPECT_EQ(r->report.available, 1u);
  ASSERT_EQ(r->vault_only.size(), 1u);
  EXPECT_EQ(r->vault_only[0].fingerprint, good);
  EXPECT_EQ(db::cert_meta_get(a.db(), good).value()->alias, "bueno");
  EXPECT_FALSE(db::cert_meta_get(a.db(), bad).value());
  EXPECT_EQ(test::read_file(bad_file), raw) << "left as it was";
}

// Another PC removes an entry after this pass has listed the vault and before
// it pushes this PC's later row: the removal stands (the entry is not written
// back), and the removed certificate is neither pushed nor in the list.
// The removal is made as the pass starts reading this PC's rows, which comes
// after the listing and before any push.
TEST_F(MetaSync, EntryRemovedBetweenTheListingAndThePushStaysRemoved) {
  Pc a;
  const std::string removed = fp_of('1'), kept = fp_of('2');
  for (const auto& fp : {removed, kept}) {
    put_entry(entry(fp, meta(fp, "vault", 100)));
    ASSERT_TRUE(db::cert_meta_put(a.db(), meta(fp, "local", 200)));
  }
  bool done = false;
  std::function<void()> on_read = [&] {
    if (done) return;
    done = true;
    ASSERT_TRUE(vault::vault_entry_remove(test::writable(office.vault()), removed));
  };
  const auto trace = [](unsigned, void* context, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql && std::string_view(sql).find("FROM cert_meta") != std::string_view::npos)
      (*static_cast<std::function<void()>*>(context))();
    return 0;
  };
  ASSERT_TRUE(a.db().with([&](db::Connection& c) -> db::DbResult<void> {
    sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace, &on_read);
    return {};
  }));
  auto r = run(a, {removed, kept});
  ASSERT_TRUE(a.db().with([&](db::Connection& c) -> db::DbResult<void> {
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return {};
  }));
  ASSERT_TRUE(done) << "the pass read this PC's rows";

  EXPECT_FALSE(std::filesystem::exists(vault::entry_path(office.dir(), removed, "meta")))
      << "another PC's removal stands";
  EXPECT_EQ(read_entry(kept).meta, meta(kept, "local", 200));
  EXPECT_EQ(r.report.pushed, 1u);
  EXPECT_EQ(r.report.linked, 1u);
  EXPECT_TRUE(r.report.errors.empty());
  ASSERT_EQ(r.vault_only.size(), 0u);
}

}  // namespace

// The pass and the list take this PC's metadata rows as the last read left
// them while nothing has written the table since; a row written on this
// connection or by another program on the same file is read at the next call.
TEST_F(MetaSync, LocalRowsAreReadAgainOnlyAfterAWrite) {
  Pc a;
  const std::string fp = fp_of('A');
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(fp, "uno", 100)));
  const auto first = sync::local_meta_rows(a.db(), office.vault());
  ASSERT_TRUE(first);
  const auto again = sync::local_meta_rows(a.db(), office.vault());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get()) << "nothing was written: the rows are not read again";
  EXPECT_EQ((*again)->at(fp).alias, "uno");

  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(fp, "dos", 200)));
  const auto here = sync::local_meta_rows(a.db(), office.vault());
  ASSERT_TRUE(here);
  EXPECT_EQ((*here)->at(fp).alias, "dos");

  test::sqlite3_cli(a.data() / test::kDbFileName,
                    "UPDATE cert_meta SET alias = 'tres' WHERE fingerprint = '" + fp + "'");
  const auto other = sync::local_meta_rows(a.db(), office.vault());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->at(fp).alias, "tres");
  const auto after = sync::local_meta_rows(a.db(), office.vault());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->get(), other->get());
}
