// The temporary files that failed vault writes leave when the folder also
// refuses their removal. An append-only folder (chattr +a, root on ext4) is
// such a folder: a file can be created and written in it, but not renamed or
// removed, so a write fails after its temporary file is complete, as on a
// share cut off mid-write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <set>

#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/files.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;
namespace fs = std::filesystem;

namespace {

const std::string kFp = std::string(64, 'A');
const std::string kFp2 = std::string(64, 'B');
// Another PC's write in progress, and one a crash left an hour ago: neither
// is this PC's to remove.
const std::string kForeign = kFp2 + ".meta.tmp-0a1b2c3d";
const std::string kForeignOld = kFp2 + ".p12.tmp-deadbeef";

// Sets or clears the append-only flag of a folder; false where the system
// refuses (no root, or a file system without the flag).
bool set_append_only(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

VaultEntry entry_of(const std::string& fp, std::string notes) {
  VaultEntry e;
  e.fingerprint = fp;
  e.snapshot = test::persona_snapshot("ANA GÓMEZ", "2030-03-01T00:00:00Z", 1900000000);
  e.meta.fingerprint = fp;
  e.meta.notes = std::move(notes);
  e.meta.updated_at = 1700000000;
  e.meta.updated_by = "ana@pc1";
  return e;
}

class StrayTemporaries : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = std::make_unique<OpenVault>(test::write_test_vault(dir_.path(), "password1"));
    ASSERT_TRUE(write_meta_entry(*vault_, entry_of(kFp, "primera")));
    if (!set_append_only(certs(), true) || !set_append_only(certs(), false)) {
      GTEST_SKIP() << "append-only folders need root and a file system that has them";
    }
  }
  void TearDown() override {
    for (const auto& f : {vault_->dir, certs(), history()}) {
      if (fs::exists(f)) set_append_only(f, false);
    }
    util::clear_test_clock();
  }
  fs::path certs() const { return vault_->dir / "certs"; }
  fs::path history() const { return certs() / "history"; }
  // The temporary names in a folder.
  static std::set<std::string> temporaries(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (is_temporary_name(name)) out.insert(name);
    }
    return out;
  }
  std::string notes_of(const std::string& fp) const {
    auto e = read_meta_entry(*vault_, fp);
    return e ? e->meta.notes : "(" + e.error().display() + ")";
  }

  test::TempDir dir_;
  std::unique_ptr<OpenVault> vault_;
};

TEST_F(StrayTemporaries, WhatAFailedEntryWriteLeftGoesAtTheNextWriteOfItsFolder) {
  test::write_file(certs() / kForeign, "de otro equipo");
  test::write_file(certs() / kForeignOld, "de un corte");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(certs() / kForeignOld, hour_ago);
  const std::set<std::string> foreign = {kForeign, kForeignOld};

  // Two writes fail once their temporary files are complete; the second
  // cannot remove what the first left either.
  ASSERT_TRUE(set_append_only(certs(), true));
  auto edit = write_meta_entry(*vault_, entry_of(kFp, "segunda"));
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().detail, kReadOnlyFolderText);
  ASSERT_FALSE(write_bundle_entry(*vault_, kFp, {"AA==", "x"}));
  auto left = temporaries(certs());
  ASSERT_EQ(left.size(), foreign.size() + 2);
  ASSERT_TRUE(set_append_only(certs(), false));
  EXPECT_EQ(notes_of(kFp), "primera");

  // Writes of other folders leave them.
  ASSERT_TRUE(shared_file_write(vault_->dir, vault_->key, vault_->header.org_id, "org-profile.enc", "org-profile",
                                util::as_bytes("perfil")));
  EXPECT_EQ(temporaries(certs()), left);

  // The next write of the folder removes the two, and only them.
  ASSERT_TRUE(write_meta_entry(*vault_, entry_of(kFp2, "nueva")));
  EXPECT_EQ(temporaries(certs()), foreign);
  EXPECT_EQ(test::read_file(certs() / kForeign), "de otro equipo");
  EXPECT_EQ(notes_of(kFp2), "nueva");
  // The write that failed goes through when repeated.
  ASSERT_TRUE(write_meta_entry(*vault_, entry_of(kFp, "segunda")));
  EXPECT_EQ(notes_of(kFp), "segunda");
  EXPECT_EQ(temporaries(certs()), foreign);
}

TEST_F(StrayTemporaries, WhatAnArchiveLeftInTheHistoryGoesAtTheNextArchive) {
  util::set_test_clock_seconds(1750000000);
  ASSERT_TRUE(write_meta_entry(*vault_, entry_of(kFp, "segunda")));  // makes the history folder
  ASSERT_EQ(temporaries(history()).size(), 0u);

  // The copy gets its name, but its temporary name cannot be removed.
  ASSERT_TRUE(set_append_only(history(), true));
  ASSERT_TRUE(write_meta_entry(*vault_, entry_of(kFp, "tercera")));
  const auto left = temporaries(history());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(set_append_only(history(), false));

  // A write of the certs folder alone (nothing to archive) leaves it; the
  // next archive removes it.
  ASSERT_TRUE(write_meta_entry(*vault_, entry_of(kFp2, "nueva")));
  EXPECT_EQ(temporaries(history()), left);
  ASSERT_TRUE(write_meta_entry(*vault_, entry_of(kFp, "cuarta")));
  EXPECT_TRUE(temporaries(history()).empty());
  EXPECT_EQ(notes_of(kFp), "cuarta");
  std::set<std::string> versions;
  for (const auto& e : fs::directory_iterator(history())) versions.insert(e.path().filename().string());
  EXPECT_EQ(versions, (std::set<std::string>{kFp + ".meta.enc.1750000000", kFp + ".meta.enc.1750000000-1",
                                             kFp + ".meta.enc.1750000000-2"}));
}

}  // namespace
