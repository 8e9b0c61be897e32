// The local store's start-up: its folder and files owner-only whatever the
// umask, and the metadata rows of keys that are no fingerprints set aside.
#include "db/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "db/cert_meta.hpp"
#include "db/migrations.hpp"
#include "db_fixture.hpp"

namespace {

using vq::test::sqlite3_cli;
namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the zeroed struct yields 0, which cannot pass for 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StoreSetup : public ::testing::Test {
 protected:
  fs::path data_dir() const { return dir.data_home() / "velmoranquist-data"; }
  fs::path file() const { return data_dir() / vq::test::kDbFileName; }
  vq::test::ScratchHome dir;
};

// Restores the umask when the test ends.
struct Umask {
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so the object must be a named variable that lives as long as the mask is
  // needed.
  explicit Umask(mode_t m) : previous(::umask(m)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

TEST_F(StoreSetup, FolderAndFilesAreOwnerOnlyFreshOrFromBefore) {
  const Umask wide(0);  // the widest modes a process could give
  {
    auto db = vq::db::open_local_store(data_dir());
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    // Checked while the store is open, since SQLite normally deletes the -wal and -shm files when
    // the last connection closes.
    for (auto suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file().string() + suffix), 0600u) << suffix;
  }
  // As an earlier version left them.
  fs::permissions(data_dir(), fs::perms(0755));
  for (auto suffix : {"", "-wal", "-shm"}) {
    const fs::path f = file().string() + suffix;
    // Closing the store may have removed the log files. Empty ones take their place so that the
    // next open meets all three files with modes that are too wide.
    if (!fs::exists(f)) vq::test::write_file(f, "");
    fs::permissions(f, fs::perms(0644));
  }
  auto db = vq::db::open_local_store(data_dir());
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (auto suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file().string() + suffix), 0600u) << suffix;
}

TEST_F(StoreSetup, OddKeysAreSetAsideWholeAndOnlyOnce) {
  {
    // Opened only to create the schema, then closed before the command line tool writes to the
    // same file.
    auto db = vq::db::open_local_store(data_dir());
    ASSERT_TRUE(db) << db.error().display();
  }
  EXPECT_EQ(sqlite3_cli(file(), "SELECT count(*) FROM sqlite_master WHERE name = 'cert_meta_set_aside';"), "0\n")
      << "a store without such rows keeps its schema";

  // Both are 64 hexadecimal digits, one in upper and one in lower case, and both count as
  // fingerprints, so their rows stay.
  const std::string good(64, 'A');
  const std::string lower(64, 'b');
  // Nine rows, seven of them odd: a path, 1,200,000 digits from 600,000 random bytes, 63 digits,
  // 64 characters ending in G, 64 with a NUL in the middle (32 + 1 + 31), a 64-byte blob and an
  // empty key. Several have the right length, so length alone cannot decide.
  sqlite3_cli(file(),
              "INSERT INTO cert_meta (fingerprint, alias, updated_at) VALUES ('" + good + "', 'buena', 1), ('" + lower +
                  "', 'minúsculas', 2), ('../../etc/shadow', 'ruta', 3), (hex(randomblob(600000)), 'larga', 4), ('" +
                  std::string(63, 'A') + "', 'corta', 5), ('" + std::string(63, 'A') + "G', 'letra', 6), ('" +
                  std::string(32, 'A') + "' || char(0) || '" + std::string(31, 'A') + "', 'nulo', 7), (x'" +
                  std::string(128, '4') + "', 'blob', 8), ('', 'vacía', 9);");
  {
    auto db = vq::db::open_local_store(data_dir());
    ASSERT_TRUE(db) << db.error().display();
    auto rows = vq::db::cert_meta_select(**db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    auto kept = vq::db::cert_meta_get(**db, good);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->alias, "buena");
  }
  // The cast makes length count bytes. On text it stops at the first NUL and would give 32 for
  // "nulo" instead of 64. Ordering by updated_at keeps the insertion order.
  EXPECT_EQ(sqlite3_cli(file(),
                        "SELECT group_concat(alias || ':' || length(CAST(fingerprint AS BLOB)), ' ') FROM "
                        "(SELECT * FROM cert_meta_set_aside ORDER BY updated_at);"),
            "ruta:16 larga:1200000 corta:63 letra:64 nulo:64 blob:64 vacía:0\n");
  EXPECT_EQ(sqlite3_cli(file(), "SELECT count(*) FROM cert_meta_set_aside WHERE set_aside_at > 0;"), "7\n");

  // Nothing more to move on the next start; the rows set aside stay.
  auto db = vq::db::open_local_store(data_dir());
  ASSERT_TRUE(db);
  // The open above has already run the start-up step; this direct call returns the number of rows
  // moved, which must be 0.
  auto again = (*db)->with([](vq::db::Connection& c) { return vq::db::cert_meta_set_aside_odd_keys(c); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(sqlite3_cli(file(), "SELECT count(*) FROM cert_meta_set_aside;"), "7\n");
}

// A damaged store is moved aside whole under a dated name and a new one is
// made; a sound one, or one that fails for another reason, is left as it is.
TEST_F(StoreSetup, DamagedStoreIsSetAsideWholeAndMadeAnew) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path& file);
    bool set_aside;
  };
  // The damage is done to a closed store. The mark file alone is enough to have an intact database
  // set aside, while a higher user_version is not damage and must leave the row readable.
  const Case cases[] = {
      {"sound", [](const fs::path&) {}, false},
      {"cut in half",
       [](const fs::path& f) {
         const std::string bytes = vq::test::read_file(f);
         vq::test::write_file(f, bytes.substr(0, bytes.size() / 2));
       },
       true},
      {"no database", [](const fs::path& f) { vq::test::write_file(f, std::string(8192, 'x')); }, true},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       true},
      {"marked damaged by a run before",
       [](const fs::path& f) { vq::test::write_file(f.string() + std::string(vq::db::kDamagedMarkSuffix), ""); }, true},
      {"written by a newer version", [](const fs::path& f) { sqlite3_cli(f, "PRAGMA user_version = 99;"); }, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    {
      auto db = vq::db::open_local_store(data_dir());
      ASSERT_TRUE(db) << db.error().display();
      vq::db::CertMeta meta;
      meta.fingerprint = std::string(64, 'A');
      ASSERT_TRUE(vq::db::cert_meta_upsert(**db, meta, "yo"));
      // The last write left in the log, as a run that ended without closing the store leaves it.
      auto guard = (*db)->lock();
      // Moves everything so far, the certificate row included, into the main file and empties the
      // log. The next statement then leaves one small write there without changing the version,
      // and switching off the checkpoint on close keeps the -wal file on disk.
      ASSERT_TRUE(guard->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
      ASSERT_TRUE(guard->execute_batch("PRAGMA user_version = " + std::to_string(vq::db::kSchemaVersion)));
      guard->set_checkpoint_on_close(false);
    }
    // Taken before the damage and before the reopening, which may consume the log of a sound
    // store.
    const std::string log = vq::test::read_file(file().string() + "-wal");
    ASSERT_FALSE(log.empty());
    c.damage(file());
    // A folder has no bytes to compare, so that case is checked by its type alone.
    const bool was_dir = fs::is_directory(file());
    const std::string before = was_dir ? "" : vq::test::read_file(file());

    auto store = vq::db::open_or_renew_local_store(data_dir());
    ASSERT_TRUE(store) << c.what << ": " << store.error().display();
    ASSERT_EQ(store->set_aside.has_value(), c.set_aside) << c.what;
    const auto rows = vq::db::cert_meta_select(*store->db);
    ASSERT_TRUE(rows) << c.what;
    if (!c.set_aside) {
      // The row written before the damage is still there, so the store was opened and not
      // replaced.
      EXPECT_EQ(rows->size(), 1u) << c.what;
      continue;
    }
    EXPECT_TRUE(rows->empty()) << c.what << ": a new store";
    const fs::path copy = *store->set_aside;
    EXPECT_EQ(copy.parent_path(), data_dir()) << c.what;
    EXPECT_TRUE(copy.filename().string().starts_with(vq::db::kSetAsidePrefix)) << copy;
    EXPECT_EQ(fs::is_directory(copy), was_dir) << c.what;
    if (!was_dir) {
      EXPECT_EQ(vq::test::read_file(copy), before) << c.what << ": moved, never rewritten";
    }
    // The log keeps the -wal suffix after the copy's new name, the pairing SQLite goes by when it
    // opens a database.
    EXPECT_EQ(vq::test::read_file(copy.string() + "-wal"), log) << c.what << ": its log with it";
    // A mark left behind would have the new store set aside at the next start, as the marked case
    // shows.
    EXPECT_FALSE(fs::exists(file().string() + std::string(vq::db::kDamagedMarkSuffix))) << c.what;
    EXPECT_NE(vq::db::store_renewed_text(copy, {}).find(copy.string()), std::string::npos);
  }
}

}  // namespace
