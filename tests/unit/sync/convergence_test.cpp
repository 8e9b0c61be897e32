// Two or three PCs of one office, each with its own database and clock,
// share one vault folder. They edit metadata, clients, the agency
// certificates, archive marks and download marks at random and run the
// passes in random order. In the end every PC holds the same rows, the latest
// version of each, and nothing is lost. With clocks far apart no two edits
// share a time stamp; with clocks in step many do, and the ties are broken
// the same way everywhere (by author, then content).
#include <gtest/gtest.h>

#include <map>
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

// The latest version of everything any PC wrote, by key.
struct Oracle {
  std::map<std::string, db::CertMeta> meta;
  std::map<std::string, db::DehuClient> clients;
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
  // In step, a PC may act twice within one second. Its second edit of the
  // same metadata row or of its certificate choice would replace the first on
  // that PC alone (those writes are unconditional), so it is left out.
  std::set<std::tuple<int, std::string, std::int64_t>> edited;
  const auto second_edit = [&](int pc, const std::string& key) {
    return ties && !edited.insert({pc, key, shared_second()}).second;
  };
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
    ASSERT_TRUE(vault::write_meta_entry(office.vault(), vault::VaultEntry{m.fingerprint, s, m}));
    oracle.meta[m.fingerprint] = m;
  }
  // Which certificates each PC has installed (the linked ones of its passes).
  std::vector<std::vector<std::string>> installed(pc_count);
  for (int i = 0; i < pc_count; ++i)
    for (int f = 0; f < kFingerprints; ++f)
      if (pick(2)) installed[i].push_back(fingerprint(f));

  auto keep_latest = [](auto& map, const std::string& key, auto value, auto later) {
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
        if (second_edit(i, m.fingerprint)) break;
        m.alias = "alias " + std::to_string(rng() % 1000);
        m.notes = "nota de " + who;
        m.tags = {"t" + std::to_string(pick(3))};
        m.client = pick(2) ? nif(pick(kClients)) : "";
        m.dehu_enabled = pick(2);
        auto saved = db::cert_meta_upsert(db, m, who);
        ASSERT_TRUE(saved);
        count_tie(oracle.meta, saved->fingerprint, saved->updated_at,
                  [](const db::CertMeta& x) { return x.updated_at; });
        keep_latest(oracle.meta, saved->fingerprint, *saved, &sync::meta_later);
        break;
      }
      case 1: {  // save or remove a client, shared at once
        db::Db& db = step(pc);
        const bool removed = pick(4) == 0;
        db::DehuClient c{nif(pick(ties ? 3 : kClients)),
                         "Cliente " + std::to_string(rng() % 100),
                         pick(2) == 0,
                         !removed,
                         removed,
                         pc.now(),
                         who};
        ASSERT_TRUE(db::dehu_clients_upsert(db, {c}));
        count_tie(oracle.clients, c.nif, c.updated_at, [](const db::DehuClient& x) { return x.updated_at; });
        keep_latest(oracle.clients, c.nif, c, &db::dehu_client_later);
        if (pick(2)) {
          ASSERT_TRUE(sync::dehu_config_sync(db, vaults[i]));
        }
        break;
      }
      case 2: {  // choose the agency certificates
        db::Db& db = step(pc);
        if (second_edit(i, "gestoria")) break;
        auto s = db::settings_load(db).value();
        s.dehu_gestoria_certs.clear();
        for (int n = pick(3); n > 0; --n) s.dehu_gestoria_certs.push_back(fingerprint(pick(kFingerprints)));
        s.dehu_gestoria_updated_at = pc.now();
        ASSERT_TRUE(db::settings_store(db, s));
        const std::int64_t now = pc.now();
        if (std::tie(now, s.dehu_gestoria_certs) > std::tie(oracle.gestoria_at, oracle.gestoria_certs)) {
          oracle.gestoria_at = pc.now();
          oracle.gestoria_certs = s.dehu_gestoria_certs;
        }
        break;
      }
      case 3: {  // archive or bring back an item, shared at once
        db::Db& db = step(pc);
        const int n = pick(ties ? 4 : kItems);
        const std::string id = item(n);
        const std::string fp = fingerprint(n % kFingerprints);  // the item's holder
        const bool archived = pick(3) != 0;
        ASSERT_TRUE(db::dehu_seen_set_archived(db, {db::ArchiveItem{id, fp}}, archived, who));
        count_tie(oracle.seen, id, pc.now(), [](const db::DehuSeenMark& x) { return x.at; });
        keep_latest(oracle.seen, id, db::DehuSeenMark{id, fp, archived, pc.now(), who}, &db::dehu_seen_later);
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
        keep_latest(oracle.downloads, id, d, &db::download_mark_later);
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
    const auto by_name = [](const db::DehuClient& c) { return std::pair(c.nombre, c.nif); };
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

INSTANTIATE_TEST_SUITE_P(Offices, Convergence,
                         ::testing::Combine(::testing::Values(2, 3), ::testing::Values(1u, 7u, 2026u),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "pcs_seed" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "_clocks_in_step" : "");
                         });

}  // namespace
