// Automatic backups: the due rule, the names, the rotation and the whole run
// against a real database, a real vault and real folders.
#include "vault/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "cert_maker.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "vault/entries.hpp"
#include "vault/transfer.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(BackupRules, DueAfterTwentyHoursWithoutOverflow) {
  struct Case {
    std::int64_t now, last;
    bool due;
  } cases[] = {
      {72000, 0, true},
      {71999, 0, false},
      {1800072000, 1800000000, true},
      {1800071999, 1800000000, false},
      {1800000000, 1800000000, false},
      {1800000000, 1800000001, false},
      {0, 0, false},
      {0, kMin, true},
      {1800000000, kMin, true},
      {1800000000, kMax, false},
      {kMax, kMin, true},
      {kMax, kMax, false},
      {kMin, kMin, false},
      {kMin + 71999, kMin, false},
      {kMin + 72000, kMin, true},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_due(c.now, c.last), c.due) << c.now << " " << c.last;
}

TEST(BackupRules, DatesAndNames) {
  struct Case {
    std::int64_t t;
    std::string date;
  } cases[] = {
      {0, "1970-01-01"},
      {-1, "1970-01-01"},
      {kMin, "1970-01-01"},
      {86399, "1970-01-01"},
      {86400, "1970-01-02"},
      {951782400, "2000-02-29"},
      {946598400 + 86399, "1999-12-31"},
      {1797292800, "2026-12-15"},
      {253402300799, "9999-12-31"},
      {253402300800, "hoy"},
      {kMax, "hoy"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_date_text(c.t), c.date) << c.t;
  EXPECT_EQ(backup_file_name("2026-12-15"), "velmoranquist-backup-2026-12-15.certvault");
  EXPECT_EQ(backup_temp_file_name("2026-12-15"), "velmoranquist-backup-2026-12-15.tmp");

  for (std::string name : {"velmoranquist-backup-2026-12-15.certvault", "velmoranquist-backup-hoy.certvault",
                           "velmoranquist-backup-.certvault", "velmoranquist-backup-mía.certvault"}) {
    EXPECT_TRUE(is_backup_file_name(name)) << name;
  }
  for (std::string name :
       {"velmoranquist-backup-2026-12-15.tmp", "Velmoranquist-backup-2026-12-15.certvault",
        "velmoranquist-backup-2026-12-15.CERTVAULT", "velmoranquist-backup-2026-12-15.certvault.tmp",
        "x-velmoranquist-backup-2026-12-15.certvault", "velmoranquist-backup.certvault", "velmoranquist-backup-"}) {
    EXPECT_FALSE(is_backup_file_name(name)) << name;
  }
}

TEST(BackupRules, RotationKeepsTheFourteenNewestNames) {
  std::vector<fs::path> listing;
  // Sixteen old backups with irregular gaps, the new one, a "hoy" one and
  // names the rotation never touches, in no particular order.
  std::vector<std::string> dated;
  for (int i = 0; i < 16; ++i)
    dated.push_back(backup_date_text(1700000000 + static_cast<std::int64_t>(i) * i * 86400 * 3));
  for (int i = 15; i >= 0; --i) listing.push_back(fs::path("/b") / backup_file_name(dated[i]));
  listing.push_back("/b/velmoranquist-backup-hoy.certvault");
  listing.push_back("/b/velmoranquist-backup-1999-01-01.tmp");
  listing.push_back("/b/VELMORANQUIST-BACKUP-1999-01-01.certvault");
  listing.push_back("/b/notas.txt");
  listing.push_back("/b/velmoranquist-backup-1999-01-01-incompleta.certvault");
  std::swap(listing[3], listing[16]);

  const auto backups = list_backups(listing);
  EXPECT_EQ(backups.size(), 17u);
  const auto victims = backups_to_delete(backups);
  ASSERT_EQ(victims.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(victims[i], fs::path("/b") / backup_file_name(dated[i]));
  EXPECT_TRUE(backups_to_delete(std::vector<fs::path>(backups.begin(), backups.begin() + 14)).empty());
  EXPECT_EQ(backups_to_delete(std::vector<fs::path>(backups.begin(), backups.begin() + 15)).size(), 1u);
}

// ------------------------------------------------------------ run_backup

class BackupTest : public test::VaultDbTest {
 protected:
  void SetUp() override {
    test::VaultDbTest::SetUp();
    vault = std::make_shared<OpenVault>(test::write_test_vault(dir / "share", "organización"));
    ASSERT_NO_FATAL_FAILURE(add_entries(*vault));
    backups = dir / "copias" / "bóveda";
  }
  static void add_entries(const OpenVault& v) {
    for (int i = 0; i < 2; ++i) {
      VaultEntry e;
      e.fingerprint = util::hex_upper(util::random_bytes(32));
      e.snapshot.holder = "TITULAR " + std::to_string(i);
      e.meta.fingerprint = e.fingerprint;
      e.meta.updated_at = 10 + i;
      ASSERT_TRUE(write_meta_entry(test::writable(v), e));
      ASSERT_TRUE(write_bundle_entry(test::writable(v), e.fingerprint, {"AAAA", "p"}));
    }
  }
  void TearDown() override {
    util::clear_test_clock();
    test::VaultDbTest::TearDown();
  }
  void configure(std::string backup_dir, std::int64_t last) {
    auto s = settings();
    s.backup_dir = std::move(backup_dir);
    s.last_backup_at = last;
    s.org_name = "Oficina";
    store(s);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (!fs::exists(backups)) return out;
    for (const auto& e : fs::directory_iterator(backups)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string run(bool forced) {
    auto r = run_backup(*database, state, forced);
    if (!r) return "error: " + r.error();
    return r->value_or("null");
  }

  std::shared_ptr<OpenVault> vault;
  fs::path backups;
};

const std::int64_t kT = 1797292800 + 3600;  // 2026-12-15 01:00 UTC

TEST_F(BackupTest, NothingIsDoneWithoutAFolderAVaultOrBeforeItIsDue) {
  util::set_test_clock_seconds(kT);
  configure("", 0);
  state.open = vault;
  EXPECT_EQ(run(false), "null");
  EXPECT_EQ(run(true), "error: elige primero la carpeta de copias de seguridad en Ajustes");

  configure(backups.string(), kT - 71999);
  EXPECT_EQ(run(false), "null");
  state.open.reset();
  configure(backups.string(), 0);
  EXPECT_EQ(run(false), "null");
  EXPECT_EQ(run(true), "error: la bóveda no está abierta");
  EXPECT_FALSE(fs::exists(backups));
  EXPECT_EQ(settings().last_backup_at, 0);
}

TEST_F(BackupTest, ADueBackupIsWrittenAndOpensWithTheOrganisationPassword) {
  util::set_test_clock_seconds(kT);
  configure(backups.string(), kT - 72000);
  state.open = vault;
  const std::string path = run(false);
  EXPECT_EQ(path, (backups / "velmoranquist-backup-2026-12-15.certvault").string());
  EXPECT_EQ(names(), std::vector<std::string>{"velmoranquist-backup-2026-12-15.certvault"});  // parents created
  auto s = settings();
  EXPECT_EQ(s.last_backup_at, kT);
  EXPECT_EQ(s.org_name, "Oficina");
  EXPECT_EQ(run(false), "null");  // right after: not due

  // The vault's own Kdf and key: the organisation password opens the file.
  const std::string text = test::read_file(path);
  auto file = certvault_file_from_json(text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kdf, vault->header.kdf);
  EXPECT_EQ(file->records.size(), 2u);
  auto other = test::write_test_vault(dir / "otra", "otra");
  auto report = certvault_import_bytes(other, text, "organización");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (ImportReport{2, 0, 0}));
  auto r = test::run_certvault_tool("read", path, "organización");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(BackupTest, ASecondBackupTheSameDayReplacesTheFirst) {
  util::set_test_clock_seconds(kT);
  configure(backups.string(), 0);
  state.open = vault;
  const std::string first_path = run(true);
  const std::string first = test::read_file(first_path);
  util::set_test_clock_seconds(kT + 600);
  EXPECT_EQ(run(true), first_path);  // forced: not due, made anyway
  EXPECT_EQ(names(), std::vector<std::string>{"velmoranquist-backup-2026-12-15.certvault"});
  EXPECT_NE(test::read_file(first_path), first);
  EXPECT_EQ(settings().last_backup_at, kT + 600);
}

TEST_F(BackupTest, RotationLeavesTheFourteenNewestAndForeignFiles) {
  fs::create_directories(backups);
  std::vector<std::string> old;
  for (int i = 0; i < 16; ++i) {  // irregular gaps, newest first
    old.push_back(backup_file_name(backup_date_text(kT - (40 + i * i) * 86400)));
    test::write_file(backups / old.back(), "old");
  }
  const std::vector<std::string> foreign = {"velmoranquist-backup-2020-01-01.tmp",
                                            "VELMORANQUIST-BACKUP-2020-01-01.certvault",
                                            "velmoranquist-backup-2020-01-02.CERTVAULT", "léeme.txt"};
  for (const auto& f : foreign) test::write_file(backups / f, "keep");
  // A folder with a backup's name counts as the oldest backup but is never removed.
  fs::create_directory(backups / "velmoranquist-backup-2000-01-01.certvault");
  util::set_test_clock_seconds(kT);
  configure(backups.string(), 0);
  state.open = vault;
  const auto before = names();
  ASSERT_EQ(run(false), (backups / "velmoranquist-backup-2026-12-15.certvault").string());

  // 18 backup names (16 files, the folder, the new one): the 4 oldest names
  // are deleted, which leaves the folder and the 13 newest old files.
  std::vector<std::string> expected = before;
  expected.push_back("velmoranquist-backup-2026-12-15.certvault");
  for (int i = 13; i < 16; ++i) expected.erase(std::find(expected.begin(), expected.end(), old[i]));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(expected.size(), 14u + 1 + foreign.size());
}

// Each backup writes under a temporary name of its own, so that another PC's
// backup being written into the same folder is never taken over; the
// temporary files that a crash left go once they are a day old.
TEST_F(BackupTest, TemporaryNamesOfTheirOwnAndCrashLeftoversGoWhenStale) {
  fs::create_directories(backups);
  util::set_test_clock_seconds(kT);
  configure(backups.string(), 0);
  state.open = vault;
  // Another PC's backup of the day being written, under the fixed name of
  // earlier versions and under a drawn one; and two that a crash left.
  const std::vector<std::string> young = {"velmoranquist-backup-2026-12-15.tmp",
                                          "velmoranquist-backup-2026-12-15.tmp-0a1b2c3d"};
  const std::vector<std::string> stale = {"velmoranquist-backup-2026-12-10.tmp",
                                          "velmoranquist-backup-2026-12-10.tmp-deadbeef"};
  for (const auto& f : young) test::write_file(backups / f, "en curso");
  for (const auto& f : stale) {
    test::write_file(backups / f, "de un corte");
    const struct timespec times[2] = {{kT - 2 * 86400, 0}, {kT - 2 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (backups / f).c_str(), times, 0), 0);
  }
  ASSERT_EQ(run(true), (backups / "velmoranquist-backup-2026-12-15.certvault").string());
  std::vector<std::string> expected = young;
  expected.push_back("velmoranquist-backup-2026-12-15.certvault");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  for (const auto& f : young) EXPECT_EQ(test::read_file(backups / f), "en curso") << f;

  EXPECT_TRUE(is_backup_temp_file_name("velmoranquist-backup-hoy.tmp-0a1b2c3d"));
  EXPECT_TRUE(is_backup_temp_file_name("velmoranquist-backup-2026-12-15.tmp"));
  EXPECT_FALSE(is_backup_temp_file_name("velmoranquist-backup-2026-12-15.tmp-0A1B2C3D"));
  EXPECT_FALSE(is_backup_temp_file_name("otra-cosa.tmp-0a1b2c3d"));
}

// While a key bundle cannot be read, each start writes an incomplete backup;
// the whole ones, the only copies that still hold that key, all stay.
TEST_F(BackupTest, IncompleteBackupsNeverRotateTheWholeOnesAway) {
  fs::create_directories(backups);
  std::vector<std::string> whole;
  for (int i = 1; i <= 14; ++i) {
    whole.push_back(backup_file_name(backup_date_text(kT - i * 86400)));
    test::write_file(backups / whole.back(), "entera");
  }
  const auto fps = vault_entry_fingerprints(*vault).value();
  ASSERT_EQ(fps.size(), 2u);
  const fs::path bundle = entry_path(vault->dir, fps[0], "p12");
  const std::string good = test::read_file(bundle);
  test::write_file(bundle, std::string(40, 'x'));
  configure(backups.string(), 0);
  state.open = vault;

  // Each day's incomplete backup stays beside the ones before (an earlier
  // one may hold what a later one could not read), the whole ones all stay.
  std::vector<std::string> incomplete;
  for (int day = 0; day < 3; ++day) {
    util::set_test_clock_seconds(kT + day * 86400);
    incomplete.push_back("velmoranquist-backup-" + backup_date_text(kT + day * 86400) + "-incompleta.certvault");
    EXPECT_TRUE(run(false).starts_with("error: la copia de seguridad " + (backups / incomplete.back()).string() +
                                       " está incompleta"));
    std::vector<std::string> expected = whole;
    expected.insert(expected.end(), incomplete.begin(), incomplete.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected) << "day " << day;
  }
  EXPECT_EQ(settings().last_backup_at, 0);

  // Readable again: the whole backup counts with the whole ones only, the
  // oldest of them goes, and so do the incomplete ones.
  test::write_file(bundle, good);
  util::set_test_clock_seconds(kT + 3 * 86400);
  const std::string name = backup_file_name(backup_date_text(kT + 3 * 86400));
  EXPECT_EQ(run(false), (backups / name).string());
  std::vector<std::string> expected = whole;
  expected.push_back(name);
  expected.erase(std::find(expected.begin(), expected.end(), whole.back()));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

// A member with the key put a certificate's PKCS#12 under another entry:
// each backup leaves that certificate out and names it, so the whole backups
// that still hold its right key all stay. Whether a bundle opens as its
// entry's certificate is asked once per bundle version: the answer is kept in
// the local store and the next backups take it from there.
TEST_F(BackupTest, ABundleOfAnotherCertificateMakesTheBackupIncompleteOncePerBundleVersion) {
  const auto& own = test::certificate();
  const auto other = test::make_certificate("GARCIA ANA (FIRMA) - 12345678Z");
  const std::string own_fp = fingerprint_upper(own.info.fingerprint);
  const std::string other_fp = fingerprint_upper(other.info.fingerprint);
  const Pkcs12Bundle own_bundle{util::base64_encode(own.p12), own.password};
  for (const auto& fp : {own_fp, other_fp}) {
    VaultEntry e;
    e.fingerprint = fp;
    e.snapshot.holder = "GARCIA ANA";
    e.meta.fingerprint = fp;
    e.meta.updated_at = 20;
    ASSERT_TRUE(write_meta_entry(test::writable(*vault), e));
  }
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault), own_fp, own_bundle));
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault), other_fp, own_bundle));  // the wrong key

  fs::create_directories(backups);
  std::vector<std::string> whole;
  for (int i = 1; i <= 14; ++i) {
    whole.push_back(backup_file_name(backup_date_text(kT - i * 86400)));
    test::write_file(backups / whole.back(), "entera");
  }
  configure(backups.string(), 0);
  state.open = vault;
  const auto named = [&](const std::string& fp) {
    return "el fichero " + fp + ".p12.enc está dañado o ha sido manipulado";
  };
  const auto remembered = [&] {
    return cli("SELECT fingerprint, matches FROM bundle_checks WHERE fingerprint IN ('" + own_fp + "', '" + other_fp +
               "') ORDER BY fingerprint = '" + other_fp + "', bundle_sha256;");
  };

  util::set_test_clock_seconds(kT);
  const std::string first = run(false);
  const std::string incomplete = "velmoranquist-backup-" + backup_date_text(kT) + "-incompleta.certvault";
  EXPECT_TRUE(first.starts_with("error: la copia de seguridad " + (backups / incomplete).string() +
                                " está incompleta: se ha guardado con 3 certificados; falta 1 certificado"))
      << first;
  EXPECT_NE(first.find(named(other_fp)), std::string::npos) << first;
  EXPECT_EQ(first.find(named(own_fp)), std::string::npos) << first;
  std::vector<std::string> expected = whole;
  expected.push_back(incomplete);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(settings().last_backup_at, 0);
  EXPECT_EQ(remembered(), own_fp + "|1\n" + other_fp + "|0\n");
  // The four bundles of the vault, one answer each.
  EXPECT_EQ(cli("SELECT count(*) FROM bundle_checks;"), "4\n");

  // The next backup derives nothing: a remembered answer is taken as it is
  // (here one turned round by hand, which only an answer read from the store
  // would follow).
  cli("UPDATE bundle_checks SET matches = 0 WHERE fingerprint = '" + own_fp + "';");
  util::set_test_clock_seconds(kT + 86400);
  const std::string second = run(false);
  EXPECT_NE(second.find("faltan 2 certificados"), std::string::npos) << second;
  EXPECT_NE(second.find(named(own_fp)), std::string::npos) << second;
  EXPECT_NE(second.find(named(other_fp)), std::string::npos) << second;

  // A store without the answers (the first backup after an upgrade) asks
  // again; the right key written under the entry is a new bundle version,
  // asked once, and the answer of the replaced one is forgotten.
  cli("DELETE FROM bundle_checks WHERE fingerprint = '" + own_fp + "';");
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault), other_fp,
                                 Pkcs12Bundle{util::base64_encode(other.p12), other.password}));
  util::set_test_clock_seconds(kT + 2 * 86400);
  const std::string name = backup_file_name(backup_date_text(kT + 2 * 86400));
  EXPECT_EQ(run(false), (backups / name).string());
  EXPECT_EQ(remembered(), own_fp + "|1\n" + other_fp + "|1\n");
  EXPECT_EQ(cli("SELECT count(*) FROM bundle_checks;"), "4\n");
  auto file = certvault_file_from_json(test::read_file(backups / name));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->records.size(), 4u);
}

// The checks of a PC's first backup hold no other user of the vault: the
// vault lock is free whenever a bundle's key derivation begins.
TEST_F(BackupTest, TheFirstBackupsChecksAreMadeOutsideTheVaultLock) {
  const auto& own = test::certificate();
  const std::string fp = fingerprint_upper(own.info.fingerprint);
  VaultEntry e;
  e.fingerprint = e.meta.fingerprint = fp;
  e.meta.updated_at = 20;
  ASSERT_TRUE(write_meta_entry(test::writable(*vault), e));
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault), fp, Pkcs12Bundle{util::base64_encode(own.p12), own.password}));
  configure(backups.string(), 0);
  state.open = vault;
  int checks = 0, lock_free = 0;
  set_bundle_check_for_tests([&] {
    ++checks;
    std::thread([&] {
      if (state.mutex.try_lock()) {
        ++lock_free;
        state.mutex.unlock();
      }
    }).join();
  });
  util::set_test_clock_seconds(kT);
  EXPECT_EQ(run(true), (backups / backup_file_name(backup_date_text(kT))).string());
  set_bundle_check_for_tests(nullptr);
  EXPECT_EQ(checks, 3);  // the three bundles of the vault, once each
  EXPECT_EQ(lock_free, 3);
}

TEST(BackupRules, IncompleteOnesThatGoOnceABackupIsWritten) {
  const auto names = [](std::vector<fs::path> paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
  };
  const std::vector<fs::path> listing{"d/velmoranquist-backup-2026-01-01-incompleta.certvault",
                                      "d/velmoranquist-backup-2026-01-02.certvault",
                                      "d/velmoranquist-backup-2026-01-03-incompleta.certvault",
                                      "d/velmoranquist-backup-2026-01-05-incompleta.certvault",
                                      "d/velmoranquist-backup-2026-01-03-incompleta.tmp-0a1b2c3d",
                                      "d/otro-incompleta.certvault"};
  // Sixteen days of incomplete backups, the 14th of them just written.
  std::vector<fs::path> daily;
  for (int day = 1; day <= 16; ++day) {
    daily.emplace_back("d/velmoranquist-backup-2026-02-" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                       "-incompleta.certvault");
  }
  struct Case {
    std::vector<fs::path> listing;
    fs::path written;
    bool whole;
    std::vector<std::string> deleted;
  } cases[] = {
      // A whole backup: the incomplete ones of its date and before (one dated
      // later, by a clock set back, stays until a later whole one).
      {listing,
       "d/velmoranquist-backup-2026-01-03.certvault",
       true,
       {"velmoranquist-backup-2026-01-01-incompleta.certvault",
        "velmoranquist-backup-2026-01-03-incompleta.certvault"}},
      // An incomplete one: none of the others, older or dated later.
      {listing, "d/velmoranquist-backup-2026-01-03-incompleta.certvault", false, {}},
      // Only the oldest beyond the 14 newest, the one written kept whatever its date.
      {daily,
       daily[13],
       false,
       {"velmoranquist-backup-2026-02-01-incompleta.certvault",
        "velmoranquist-backup-2026-02-02-incompleta.certvault"}},
      {daily,
       daily[0],
       false,
       {"velmoranquist-backup-2026-02-02-incompleta.certvault",
        "velmoranquist-backup-2026-02-03-incompleta.certvault"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(incomplete_backups_to_delete(c.listing, c.written, c.whole)), c.deleted) << c.written;
}

TEST_F(BackupTest, AnEmptyVaultAndAClockBefore1970) {
  auto empty = std::make_shared<OpenVault>(test::write_test_vault(dir / "vacía", "vacía"));
  util::set_test_clock_seconds(-100000);
  configure(backups.string(), 5);
  state.open = empty;
  const std::string path = run(true);
  EXPECT_EQ(path, (backups / "velmoranquist-backup-1970-01-01.certvault").string());
  auto file = certvault_file_from_json(test::read_file(path));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->records.empty());
  EXPECT_EQ(file->exported_at, 0);
  EXPECT_EQ(settings().last_backup_at, 0);
}

TEST_F(BackupTest, AFolderThatCannotBeWrittenIsAnError) {
  util::set_test_clock_seconds(kT);
  state.open = vault;
  test::write_file(dir / "un-fichero", "x");
  configure((dir / "un-fichero" / "copias").string(), 0);
  EXPECT_EQ(run(false), "error: error de acceso a la carpeta de copias de seguridad: Not a directory (os error 20)");

  // The final name taken by a folder: the rename fails, nothing is counted.
  fs::create_directories(backups / "velmoranquist-backup-2026-12-15.certvault" / "x");
  configure(backups.string(), 0);
  EXPECT_TRUE(run(true).starts_with("error: error de acceso a la carpeta de copias de seguridad: ")) << run(true);
  EXPECT_EQ(settings().last_backup_at, 0);

  // A read-only folder for this user: the read-only text. The step runs as
  // another user, so its vault, database and folders lie where that user can
  // reach them.
  test::TempDir shared(test::TempDir::Reach::AnyUser);
  state.open = std::make_shared<OpenVault>(test::write_test_vault(shared / "share", "organización"));
  ASSERT_NO_FATAL_FAILURE(add_entries(*state.open));
  const fs::path ro = shared / "solo-lectura";
  fs::create_directories(ro);
  chmod(ro.c_str(), 0555);
  const fs::path db_dir = shared / "db-nobody";
  fs::create_directories(db_dir);
  chmod(db_dir.c_str(), 0777);
  const int rc = test::run_as_unprivileged(shared.path(), [&] {
    auto migrated = test::MigratedDb::open(db_dir / test::kDbFileName);
    if (!migrated) return 3;
    db::Db& own = migrated->db();
    db::Settings s;
    s.backup_dir = ro.string();
    if (!db::settings_store(own, s)) return 4;
    auto r = run_backup(own, state, true);
    if (r) return 1;
    if (r.error() != "error de acceso a la carpeta de copias de seguridad: " + std::string(kBackupFolderReadOnlyText))
      return 2;
    return db::settings_load(own).value().last_backup_at == 0 ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::is_empty(ro));
}

}  // namespace
