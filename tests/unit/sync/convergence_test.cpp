// Two or three PCs of one office, each with its own database and clock,
// share one vault folder. They edit metadata, clients, the agency
// certificates, archive marks and download marks at random and run the
// passes in random order. In the end every PC holds the same rows, the latest
// version of each, and nothing is lost. With clocks far apart no two edits
// share a time stamp; with clocks in step many do, and the ties are broken
// the same way everywhere (by author, then content). A PC often edits one row
// twice within one second: its second edit is the later one. The expected
// winners come from the test's own order of versions, not from the
// comparators of the code under test.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "db/cert_meta.hpp"
#include "db/clients.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db/settings.hpp"
#include "office_fixture.hpp"
#include "sync/config_sync.hpp"
#include "sync/marks_sync.hpp"
#include "sync/meta_sync.hpp"
#include "vault/entries.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

constexpr int kFingerprints = 6;
constexpr int kClients = 8;
constexpr int kItems = 24;

std::string fingerprint(int i) { return std::string(63, 'A' + i) + std::to_string(i); }
std::string nif(int i) { return "B" + std::to_string(10000000 + i); }
std::string item(int i) { return "ITEM-" + std::to_string(i); }

// The order of versions every PC must agree on: the program's own for the
// records of a field table (checked against its rule in the tests of each
// record), written out here for the marks: the later stamp, then the greater
// author, then the greater content field by field (texts byte for byte,
// false before true).
bool later(const db::CertMeta& a, const db::CertMeta& b) { return sync::meta_later(a, b); }
bool later(const db::AgencyClient& a, const db::AgencyClient& b) { return db::dehu_client_later(a, b); }
bool later(const db::DehuSeenMark& a, const db::DehuSeenMark& b) {
  return std::tie(a.at, a.by, a.seen) > std::tie(b.at, b.by, b.seen);
}
bool later(const db::DownloadMark& a, const db::DownloadMark& b) {
  return std::tie(a.at, a.by, a.nif, a.rel_path) > std::tie(b.at, b.by, b.nif, b.rel_path);
}

// The latest version of everything any PC wrote, by key.
struct Oracle {
  std::map<std::string, db::CertMeta> meta;
  std::map<std::string, db::AgencyClient> clients;
  std::map<std::string, db::DehuSeenMark> seen;
  std::map<std::string, db::DownloadMark> downloads;
  std::vector<std::string> gestoria_certs;
  std::int64_t gestoria_at = 0;
};

class Convergence : public ::testing::TestWithParam<std::tuple<int, unsigned, bool>> {};

TEST_P(Convergence, EveryPcEndsWithTheLatestOfEverything) {
  const auto [pc_count, seed, ties] = GetParam();
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  Office office(/*real=*/true);
  // Clocks far apart (one PC runs hours ahead, one behind); each clock keeps
  // its own residue modulo the number of PCs, so no two edits ever share a
  // time stamp. Or clocks in step: every PC reads the same second, which moves
  // on every 16 rounds, and the edits go to a few rows only, so that edits of
  // different PCs often share a row and a second.
  std::vector<std::unique_ptr<Pc>> pcs;
  const std::int64_t ahead_behind[] = {0, 4000, -2500};
  constexpr std::int64_t kStart = 1'750'000'000;
  for (int i = 0; i < pc_count; ++i)
    pcs.push_back(std::make_unique<Pc>(ties ? kStart : kStart + i + pc_count * ahead_behind[i]));
  int round = 0;
  const auto shared_second = [&] { return kStart + round / 16; };
  auto step = [&](Pc& pc) -> db::Db& { return pc.at(ties ? shared_second() - pc.now() : pc_count); };
  // The first PC created the vault; the others unlocked it with the password.
  std::vector<vault::OpenVault> vaults{office.vault()};
  for (int i = 1; i < pc_count; ++i) vaults.push_back(office.unlock());

  Oracle oracle;
  // The certificates are in the vault already, put there by the first PC.
  for (int f = 0; f < kFingerprints; ++f) {
    db::CertMeta m;
    m.fingerprint = fingerprint(f);
    m.alias = "inicial";
    m.updated_at = 1'000;
    m.updated_by = "pc0";
    vault::CertSnapshot s;
    s.holder = "TITULAR " + std::to_string(f);
    s.issuer_cn = "AC";
    s.not_after = "2031-01-01T00:00:00Z";
    s.not_after_ts = 1'924'992'000 + f;
    ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), vault::VaultEntry{m.fingerprint, s, m}));
    oracle.meta[m.fingerprint] = m;
  }
  // Which certificates each PC has installed (the linked ones of its passes).
  std::vector<std::vector<std::string>> installed(pc_count);
  for (int i = 0; i < pc_count; ++i)
    for (int f = 0; f < kFingerprints; ++f)
      if (pick(2)) installed[i].push_back(fingerprint(f));

  auto keep_latest = [](auto& map, const std::string& key, auto value) {
    auto it = map.find(key);
    if (it == map.end() || later(value, it->second)) map[key] = std::move(value);
  };
  int tied = 0;  // edits that share their time stamp with the version they meet in the oracle
  auto count_tie = [&](const auto& map, const std::string& key, std::int64_t at, auto time_of) {
    auto it = map.find(key);
    if (it != map.end() && time_of(it->second) == at) ++tied;
  };

  auto run_pass = [&](int i, int which) {
    Pc& pc = *pcs[i];
    db::Db& db = step(pc);
    switch (which) {
      case 0: {
        auto r = sync::vault_meta_sync(db, vaults[i], installed[i]);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->report.linked + r->report.available, static_cast<std::uint64_t>(kFingerprints));
        break;
      }
      case 1: {
        auto r = sync::dehu_seen_sync(db, vaults[i]);
        ASSERT_TRUE(r) << r.error().display();
        break;
      }
      case 2: {
        auto r = sync::dehu_config_sync(db, vaults[i]);
        ASSERT_TRUE(r) << r.error().display();
        break;
      }
      case 3: {
        auto r = sync::dehu_downloads_sync(db, vaults[i]);
        ASSERT_TRUE(r) << r.error().display();
        break;
      }
    }
  };

  for (round = 0; round < 250; ++round) {
    const int i = pick(pc_count);
    Pc& pc = *pcs[i];
    // In step, two PCs share one author, so some ties are broken by content.
    const std::string who = "user@pc" + std::to_string(ties ? i % 2 : i);
    switch (pick(7)) {
      case 0: {  // edit a certificate's metadata
        db::Db& db = step(pc);
        db::CertMeta m;
        m.fingerprint = fingerprint(pick(ties ? 2 : kFingerprints));
        m.alias = "alias " + std::to_string(rng() % 1000);
        m.notes = "nota de " + who;
        m.tags = {"t" + std::to_string(pick(3))};
        m.client = pick(2) ? nif(pick(kClients)) : "";
        m.dehu_enabled = pick(2);
        const auto held = db::cert_meta_get(db, m.fingerprint).value();
        auto saved = db::cert_meta_upsert(db, m, who);
        ASSERT_TRUE(saved);
        // The user's edit replaces what this PC held, whatever its clock says.
        if (held) {
          EXPECT_TRUE(later(*saved, *held)) << saved->updated_at << " after " << held->updated_at;
        }
        count_tie(oracle.meta, saved->fingerprint, saved->updated_at,
                  [](const db::CertMeta& x) { return x.updated_at; });
        keep_latest(oracle.meta, saved->fingerprint, *saved);
        break;
      }
      case 1: {  // save or remove a client, shared at once
        db::Db& db = step(pc);
        const bool removed = pick(4) == 0;
        const std::string key = nif(pick(ties ? 3 : kClients));
        std::optional<db::AgencyClient> held;
        const auto rows_before = db::dehu_clients_select(db, true).value();
        for (const auto& c : rows_before)
          if (c.nif == key) held = c;
        const auto replaces_held = [&](const db::AgencyClient& c) {
          if (held) {
            EXPECT_TRUE(later(c, *held)) << c.updated_at << " after " << held->updated_at;
          }
        };
        if (removed) {
          auto gone = db::dehu_client_delete_own(db, key, who);
          ASSERT_TRUE(gone);
          if (*gone) {
            auto rows = db::dehu_clients_select(db, true).value();
            for (const auto& c : rows)
              if (c.nif == key) {
                replaces_held(c);
                count_tie(oracle.clients, c.nif, c.updated_at, [](const db::AgencyClient& x) { return x.updated_at; });
                keep_latest(oracle.clients, c.nif, c);
              }
          }
        } else {
          db::AgencyClient c{key, "Cliente " + std::to_string(rng() % 100), pick(2) == 0, true, false, 0, ""};
          auto saved = db::dehu_client_save_own(db, c, who);
          ASSERT_TRUE(saved);
          replaces_held(*saved);
          count_tie(oracle.clients, saved->nif, saved->updated_at,
                    [](const db::AgencyClient& x) { return x.updated_at; });
          keep_latest(oracle.clients, saved->nif, *saved);
        }
        if (pick(2)) {
          ASSERT_TRUE(sync::dehu_config_sync(db, vaults[i]));
        }
        break;
      }
      case 2: {  // choose the agency certificates
        db::Db& db = step(pc);
        std::vector<std::string> certs;
        for (int n = pick(3); n > 0; --n) certs.push_back(fingerprint(pick(kFingerprints)));
        const std::int64_t held_at = db::settings_load(db).value().dehu_gestoria_updated_at;
        auto s = db::settings_update(db, [&](db::Settings& stored) {
          stored.dehu_gestoria_certs = certs;
          stored.dehu_gestoria_updated_at = db::agency_choice_stamp(stored);
          return true;
        });
        ASSERT_TRUE(s);
        EXPECT_GT(s->dehu_gestoria_updated_at, held_at) << "the new choice replaces the one this PC held";
        if (std::tie(s->dehu_gestoria_updated_at, s->dehu_gestoria_certs) >
            std::tie(oracle.gestoria_at, oracle.gestoria_certs)) {
          oracle.gestoria_at = s->dehu_gestoria_updated_at;
          oracle.gestoria_certs = s->dehu_gestoria_certs;
        }
        break;
      }
      case 3: {  // archive or bring back an item, shared at once
        db::Db& db = step(pc);
        const int n = pick(ties ? 4 : kItems);
        const std::string id = item(n);
        const std::string fp = fingerprint(n % kFingerprints);  // the item's holder
        const bool archived = pick(3) != 0;
        std::optional<db::DehuSeenMark> held;
        const auto marks_before = db::dehu_seen_list(db).value();
        for (const auto& m : marks_before)
          if (m.identificador == id) held = m;
        ASSERT_TRUE(db::dehu_seen_set_archived_own(db, {db::ArchiveItem{id, fp}}, archived, who));
        const auto marks = db::dehu_seen_list(db).value();
        for (const auto& m : marks)
          if (m.identificador == id) {
            if (held && held->seen != archived) {
              EXPECT_TRUE(later(m, *held)) << m.at << " after " << held->at;
            }
            count_tie(oracle.seen, id, m.at, [](const db::DehuSeenMark& x) { return x.at; });
            keep_latest(oracle.seen, id, m);
          }
        if (pick(2)) {
          ASSERT_TRUE(sync::dehu_seen_sync(db, vaults[i]));
        }
        break;
      }
      case 4: {  // save a delivered document
        db::Db& db = step(pc);
        const std::string id = item(pick(ties ? 4 : kItems));
        db::DownloadMark d{id, nif(pick(kClients)), nif(0) + "/doc-" + std::to_string(rng() % 50) + ".pdf", pc.now(),
                           who};
        ASSERT_TRUE(db::dehu_downloads_upsert(db, {d}));
        count_tie(oracle.downloads, id, d.at, [](const db::DownloadMark& x) { return x.at; });
        keep_latest(oracle.downloads, id, d);
        break;
      }
      default:  // a pass, any of the four, on any PC
        run_pass(i, pick(4));
        break;
    }
    if (HasFatalFailure()) return;
  }

  // Everyone refreshes the certificate list twice: all four passes in order.
  for (int lap = 0; lap < 2; ++lap)
    for (int i = 0; i < pc_count; ++i)
      for (int which = 0; which < 4; ++which) {
        run_pass(i, which);
        if (HasFatalFailure()) return;
      }

  // The random walk touched every kind of row.
  EXPECT_GE(oracle.clients.size(), ties ? 3u : 4u);
  EXPECT_GE(oracle.seen.size(), ties ? 4u : 10u);
  EXPECT_GE(oracle.downloads.size(), ties ? 4u : 10u);
  EXPECT_GT(oracle.gestoria_at, 0);
  if (ties) {
    EXPECT_GE(tied, 10) << "the clocks in step made ties";
  }

  auto values = [](const auto& map) {
    using V = typename std::decay_t<decltype(map)>::mapped_type;
    std::vector<V> out;
    for (const auto& [k, v] : map) out.push_back(v);
    return out;
  };
  auto sorted = [](auto rows, auto key) {
    std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return rows;
  };

  for (int i = 0; i < pc_count; ++i) {
    SCOPED_TRACE("pc" + std::to_string(i));
    db::Db& db = pcs[i]->db();
    for (const auto& [fp, want] : oracle.meta) {
      EXPECT_EQ(db::cert_meta_get(db, fp).value(), want);
    }
    const auto by_name = [](const db::AgencyClient& c) { return std::pair(c.nombre, c.nif); };
    EXPECT_EQ(sorted(db::dehu_clients_select(db, true).value(), by_name), sorted(values(oracle.clients), by_name));
    EXPECT_EQ(sorted(db::dehu_seen_list(db).value(), [](const auto& m) { return m.identificador; }),
              values(oracle.seen));
    EXPECT_EQ(sorted(db::dehu_downloads_list(db).value(), [](const auto& m) { return m.identificador; }),
              values(oracle.downloads));
    auto s = db::settings_load(db).value();
    EXPECT_EQ(s.dehu_gestoria_updated_at, oracle.gestoria_at);
    EXPECT_EQ(s.dehu_gestoria_certs, oracle.gestoria_certs);
  }
  // The vault holds the same newest metadata.
  for (const auto& [fp, want] : oracle.meta) EXPECT_EQ(vault::read_meta_entry(office.vault(), fp).value().meta, want);
}

// Written out: a PC whose clock runs behind pulls a row stamped by a PC whose
// clock runs an hour ahead, then its user edits it. That later edit is what
// every PC and the vault end with, one second past the row it replaced.
TEST(ConvergenceByHand, AnEditAfterAPullFromAClockAheadWinsEverywhere) {
  Office office(/*real=*/true);
  constexpr std::int64_t kBehind = 1'750'000'000;
  constexpr std::int64_t kAhead = kBehind + 3'600;
  Pc ahead(kAhead), behind(kBehind);
  const vault::OpenVault vault_behind = office.unlock();
  const std::string fp = fingerprint(0);
  db::CertMeta first;
  first.fingerprint = fp;
  first.alias = "del equipo adelantado";
  auto stamped = db::cert_meta_upsert(ahead.at(0), first, "user@pc0");
  ASSERT_TRUE(stamped);
  ASSERT_EQ(stamped->updated_at, kAhead);
  ASSERT_TRUE(db::dehu_client_save_own(ahead.at(0), db::AgencyClient{nif(1), "Adelantado", false, true, false, 0, ""},
                                       "user@pc0"));
  vault::CertSnapshot s;
  s.holder = "TITULAR";
  s.issuer_cn = "AC";
  s.not_after = "2031-01-01T00:00:00Z";
  s.not_after_ts = 1'924'992'000;
  ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), vault::VaultEntry{fp, s, *stamped}));
  ASSERT_TRUE(sync::dehu_config_sync(ahead.at(0), office.vault()));

  // The PC behind pulls both, then its user edits both.
  ASSERT_TRUE(sync::vault_meta_sync(behind.at(0), vault_behind, {}));
  ASSERT_TRUE(sync::dehu_config_sync(behind.at(0), vault_behind));
  db::CertMeta second;
  second.fingerprint = fp;
  second.alias = "después, en el equipo atrasado";
  ASSERT_TRUE(db::cert_meta_upsert(behind.at(0), second, "user@pc1"));
  ASSERT_TRUE(db::dehu_client_save_own(behind.at(0), db::AgencyClient{nif(1), "Atrasado", false, true, false, 0, ""},
                                       "user@pc1"));
  for (int lap = 0; lap < 2; ++lap) {
    ASSERT_TRUE(sync::vault_meta_sync(behind.at(0), vault_behind, {}));
    ASSERT_TRUE(sync::dehu_config_sync(behind.at(0), vault_behind));
    ASSERT_TRUE(sync::vault_meta_sync(ahead.at(0), office.vault(), {}));
    ASSERT_TRUE(sync::dehu_config_sync(ahead.at(0), office.vault()));
  }

  db::CertMeta want;
  want.fingerprint = fp;
  want.alias = "después, en el equipo atrasado";
  want.updated_at = kAhead + 1;
  want.updated_by = "user@pc1";
  const db::AgencyClient want_client{nif(1), "Atrasado", false, true, false, kAhead + 1, "user@pc1"};
  for (Pc* pc : {&ahead, &behind}) {
    EXPECT_EQ(db::cert_meta_get(pc->db(), fp).value(), want);
    EXPECT_EQ(db::dehu_clients_select(pc->db(), true).value(), std::vector{want_client});
  }
  EXPECT_EQ(vault::read_meta_entry(office.vault(), fp).value().meta, want);
}

INSTANTIATE_TEST_SUITE_P(Offices, Convergence,
                         ::testing::Combine(::testing::Values(2, 3), ::testing::Values(1u, 7u, 2026u),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "pcs_seed" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "_clocks_in_step" : "");
                         });

}  // namespace
