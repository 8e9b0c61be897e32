// The metadata, client and settings commands served as the window serves
// them (inline bodies on the pool), beside the synchronisation passes of the
// certificate list and the synchronise button over a vault of a few hundred
// entries, and beside each other. Every acknowledged edit must stand
// afterwards in the store and in the vault; the quick calls that only read
// answer while a write holds the store, with what was last committed. The
// ThreadSanitizer build runs this file too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "command_call.hpp"
#include "db/cert_meta.hpp"
#include "db/clients.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "office_fixture.hpp"
#include "vault/entries.hpp"
#include "vault/state.hpp"
#include "vault_fixture.hpp"

namespace vq::commands {
namespace {

constexpr int kEntries = 300;

std::string fingerprint(int i) {
  std::string s = std::to_string(100000 + i);
  std::string out;
  while (out.size() < 64) out += s;
  return out.substr(0, 64);
}

json::Json meta_args(const std::string& fp, const std::string& alias) {
  return {{"meta",
           {{"fingerprint", fp},
            {"alias", alias},
            {"issued_by", ""},
            {"owner", ""},
            {"notes", ""},
            {"tags", json::Json::array()},
            {"client", ""},
            {"dehu_enabled", false},
            {"updated_at", 0},
            {"updated_by", ""}}}};
}

class EditsBesidePasses : public ::testing::Test {
 protected:
  EditsBesidePasses() {
    app_->manage(db_);
    app_->manage(vault_);
    for (int i = 0; i < kEntries; ++i) {
      db::CertMeta m;
      m.fingerprint = fingerprint(i);
      m.alias = "del vault";
      m.updated_at = 1'000;
      m.updated_by = "otro@pc";
      const auto s = test::persona_snapshot("TITULAR " + std::to_string(i), "2031-01-01T00:00:00Z", 1'924'992'000 + i);
      EXPECT_TRUE(vault::write_meta_entry(test::writable(office_.vault()), vault::VaultEntry{m.fingerprint, s, m}));
    }
    vault_->open = std::make_shared<vault::OpenVault>(office_.vault());
  }

  ReplyValue run(const std::string& name, json::Json args = json::Json::object()) {
    return test::call_command(app_, name, std::move(args)).value;
  }

  test::ScratchHome home_;
  test::MigratedDb migrated_{home_.path()};
  test::Office office_;
  std::shared_ptr<util::AppHandle> app_ = std::make_shared<util::AppHandle>();
  std::shared_ptr<db::Db> db_ = migrated_.shared();
  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
};

TEST_F(EditsBesidePasses, EveryAcknowledgedEditStandsInTheStoreAndTheVault) {
  std::atomic<bool> editing{true};
  std::atomic<int> passes{0};
  // The passes: the list (pulls every entry at first) and the button.
  std::thread lists([&] {
    while (editing) {
      const char* name = passes % 3 == 2 ? "sync_now" : "certificates_list";
      auto r = run(name);
      EXPECT_TRUE(r) << name << ": " << r.error();
      ++passes;
    }
  });

  // Another PC keeps writing newer copies of the entries into the vault
  // (newer than what this PC pulled, older than this PC's edits, which the
  // test clock stamps later): every pass has rows to pull while the user edits.
  std::thread other_pc([&] {
    std::int64_t stamp = 1'500'000'000;
    for (int round = 0; editing; ++round) {
      for (int i = 0; i < kEntries && editing; i += 2) {
        auto entry = vault::read_meta_entry(office_.vault(), fingerprint((i + round) % kEntries));
        if (!entry || entry->meta.updated_at >= 1'700'000'000) continue;
        entry->meta.alias = "del otro equipo";
        entry->meta.updated_at = ++stamp;
        entry->meta.updated_by = "otro@pc2";
        EXPECT_TRUE(vault::write_meta_entry(test::writable(office_.vault()), *entry));
      }
    }
  });

  // One user editing one thing after another; the last acknowledged value of
  // each field is what must stand.
  std::map<std::string, std::map<std::string, json::Json>> expected;
  std::thread user([&] {
    for (int n = 0; n < 240 || passes < 3; ++n) {
      const std::string fp = fingerprint((n * 37) % kEntries);
      switch (n % 3) {
        case 0: {
          const std::string alias = "alias " + std::to_string(n);
          auto r = run("meta_save", meta_args(fp, alias));
          ASSERT_TRUE(r) << r.error();
          expected[fp]["alias"] = alias;
          expected[fp]["client"] = "";
          expected[fp]["dehu_enabled"] = false;
          break;
        }
        case 1: {
          const std::string client = "Cliente " + std::to_string(n);
          auto r = run("meta_set_client", {{"fingerprints", {fp}}, {"client", client}});
          ASSERT_TRUE(r) << r.error();
          expected[fp]["client"] = client;
          break;
        }
        default: {
          const bool enabled = n % 2 == 0;
          auto r = run("meta_set_dehu", {{"fingerprints", {fp}}, {"enabled", enabled}});
          ASSERT_TRUE(r) << r.error();
          expected[fp]["dehu_enabled"] = enabled;
          break;
        }
      }
    }
  });

  // Another part of the page: the clients, the agency choice and the settings
  // form saving the copy it read at the start.
  const json::Json page = json::Json::parse(run("settings_get").value());
  std::string last_client;
  std::vector<std::string> last_choice;
  std::thread office_work([&] {
    for (int n = 0; n < 40; ++n) {
      last_client = "Cliente de prueba " + std::to_string(n);
      auto saved = run("dehu_client_save",
                       {{"nif", "12345678Z"}, {"nombre", last_client}, {"entidad", false}, {"enabled", true}});
      ASSERT_TRUE(saved) << saved.error();
      last_choice = {fingerprint(n % kEntries)};
      auto chosen = run("dehu_gestoria_set", {{"fingerprints", last_choice}});
      ASSERT_TRUE(chosen) << chosen.error();
      json::Json copy = page;
      copy["warn_days"] = 70 + n;
      auto form = run("settings_save", {{"settings", copy}});
      ASSERT_TRUE(form) << form.error();
    }
  });

  user.join();
  office_work.join();
  editing = false;
  lists.join();
  other_pc.join();
  ASSERT_FALSE(HasFatalFailure());

  // The page's reload makes two more passes.
  ASSERT_TRUE(run("certificates_list"));
  ASSERT_TRUE(run("certificates_list"));

  int lost = 0;
  for (const auto& [fp, fields] : expected) {
    const db::CertMeta stored = db::cert_meta_get(*db_, fp).value().value();
    const db::CertMeta shared = vault::read_meta_entry(office_.vault(), fp).value().meta;
    for (const db::CertMeta* row : {&stored, &shared}) {
      const json::Json have = db::cert_meta_to_json(*row);
      for (const auto& [field, want] : fields) {
        if (have[field] == want) continue;
        ++lost;
        ADD_FAILURE() << fp << " " << field << ": " << have[field] << ", want " << want
                      << (row == &stored ? " (store)" : " (vault)");
      }
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_GE(passes.load(), 3);

  const db::Settings settings = db::settings_load(*db_).value();
  EXPECT_EQ(settings.dehu_gestoria_certs, last_choice) << "the form's older copy kept the choice";
  EXPECT_EQ(settings.warn_days, 70 + 39);
  const auto clients = db::dehu_clients_select(*db_, false).value();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].nombre, last_client);
}

// The settings and the clients read while a write holds the store's one
// connection half-way (as a list's pull, an import or a long pass does):
// they answer at once with the last commit, never with the write in
// progress, and with the write once it is committed.
TEST_F(EditsBesidePasses, QuickReadsAnswerWhileAWriteHoldsTheStore) {
  ASSERT_TRUE(db::settings_update(*db_, [](db::Settings& s) {
    s.warn_days = 61;
    return true;
  }));
  ASSERT_TRUE(
      run("dehu_client_save", {{"nif", "12345678Z"}, {"nombre", "Primero"}, {"entidad", false}, {"enabled", true}}));
  {
    auto held = db_->lock();
    ASSERT_TRUE(held->execute_batch("BEGIN IMMEDIATE"));
    ASSERT_TRUE(held->execute("UPDATE settings SET value = json_set(value, '$.warn_days', 99) WHERE key = 'settings'"));
    ASSERT_TRUE(held->execute("UPDATE dehu_clients SET nombre = 'A medio escribir'"));
    auto settings = test::start_command(app_, "settings_get");
    auto clients = test::start_command(app_, "dehu_clients_list");
    const auto got_settings = settings.wait(std::chrono::seconds(20)).value;
    const auto got_clients = clients.wait(std::chrono::seconds(20)).value;
    // The write goes in before the calls that waited for it (the test has
    // failed then) can read it.
    EXPECT_TRUE(held->execute_batch("COMMIT"));
    ASSERT_TRUE(got_settings) << got_settings.error();
    EXPECT_EQ(json::Json::parse(*got_settings)["warn_days"], 61);
    ASSERT_TRUE(got_clients) << got_clients.error();
    const json::Json listed = json::Json::parse(*got_clients);
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["nombre"], "Primero") << listed;
  }
  EXPECT_EQ(json::Json::parse(run("settings_get").value())["warn_days"], 99);
  EXPECT_EQ(json::Json::parse(run("dehu_clients_list").value())[0]["nombre"], "A medio escribir");
}

// Several pages read the settings and the clients beside the lists' passes
// while the form saves one value after another: every read answers with a
// whole commit, never one older than a read before it on the same page.
TEST_F(EditsBesidePasses, ReadsBesideListsAndWritesSeeWholeCommitsInOrder) {
  const json::Json page = json::Json::parse(run("settings_get").value());
  constexpr int kSaves = 16;
  std::atomic<bool> saving{true};
  std::atomic<int> reads{0};
  std::vector<std::thread> lists;
  for (int i = 0; i < 2; ++i) {
    lists.emplace_back([&] {
      while (saving) {
        auto r = run("certificates_list");
        EXPECT_TRUE(r) << r.error();
      }
    });
  }
  std::vector<std::thread> pages;
  for (int i = 0; i < 4; ++i) {
    pages.emplace_back([&] {
      std::int64_t last = 0;
      while (saving) {
        auto got = run("settings_get");
        ASSERT_TRUE(got) << got.error();
        const std::int64_t warn = json::Json::parse(*got)["warn_days"].get<std::int64_t>();
        EXPECT_GE(warn, last) << "a read older than the one before it";
        EXPECT_TRUE(warn == page["warn_days"].get<std::int64_t>() || (warn >= 100 && warn < 100 + kSaves)) << warn;
        last = warn;
        auto clients = run("dehu_clients_list");
        ASSERT_TRUE(clients) << clients.error();
        ++reads;
      }
    });
  }
  for (int n = 0; n < kSaves; ++n) {
    json::Json copy = page;
    copy["warn_days"] = 100 + n;
    auto form = run("settings_save", {{"settings", copy}});
    EXPECT_TRUE(form) << form.error();
    auto saved =
        run("dehu_client_save",
            {{"nif", "12345678Z"}, {"nombre", "Cliente " + std::to_string(n)}, {"entidad", false}, {"enabled", true}});
    EXPECT_TRUE(saved) << saved.error();
  }
  saving = false;
  for (auto& t : lists) t.join();
  for (auto& t : pages) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(json::Json::parse(run("settings_get").value())["warn_days"], 100 + kSaves - 1);
}

}  // namespace
}  // namespace vq::commands
