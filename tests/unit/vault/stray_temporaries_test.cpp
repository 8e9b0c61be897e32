// The temporary files that failed vault writes leave when the folder also
// refuses their removal, as on a share cut off mid-write. The failing folder
// is played by a thread whose file calls are refused by a seccomp filter of
// its own (no privilege needed): files can be created and written, but
// renames and removals fail with the errno chosen, while every other thread
// of the test goes on as before.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <set>
#include <thread>
#include <vector>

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

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// The system calls that rename or remove a file.
std::vector<long> renames() {
  std::vector<long> calls = {SYS_renameat, SYS_renameat2};
#ifdef SYS_rename
  calls.push_back(SYS_rename);
#endif
  return calls;
}
std::vector<long> removals() {
  std::vector<long> calls = {SYS_unlinkat};
#ifdef SYS_unlink
  calls.push_back(SYS_unlink);
#endif
  return calls;
}

std::vector<long> renames_and_removals() {
  std::vector<long> calls = renames();
  for (const long nr : removals()) calls.push_back(nr);
  return calls;
}

// Makes the calling thread's `calls` fail with `err`; false where the system
// has no seccomp filters for unprivileged threads.
bool refuse_in_this_thread(const std::vector<long>& calls, int err) {
  if (kAuditArch == 0) return false;
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long nr : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // Without SECCOMP_FILTER_FLAG_TSYNC the filter binds this thread alone.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Runs `work` on a thread of its own whose `calls` fail with `err`; false
// (and `work` not run) where no filter can be set.
bool run_refusing(const std::vector<long>& calls, int err, const std::function<void()>& work) {
  bool filtered = false;
  std::thread worker([&] {
    filtered = refuse_in_this_thread(calls, err);
    if (filtered) work();
  });
  worker.join();
  return filtered;
}

// Whether this system can filter a thread's calls at all.
bool filters_available() {
  return run_refusing(removals(), EPERM, [] {});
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
    ASSERT_TRUE(write_meta_entry(test::writable(*vault_), entry_of(kFp, "primera")));
    if (!filters_available()) {
      GTEST_SKIP() << "this kernel refuses seccomp filters to an unprivileged thread (or the processor is "
                      "neither x86-64 nor AArch64): no folder can be made to refuse renames and removals";
    }
  }
  void TearDown() override { util::clear_test_clock(); }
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
  std::expected<void, VaultError> edit, bundle;
  ASSERT_TRUE(run_refusing(renames_and_removals(), EPERM, [&] {
    edit = write_meta_entry(test::writable(*vault_), entry_of(kFp, "segunda"));
    bundle = write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"});
  }));
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().detail, kReadOnlyFolderText);
  ASSERT_FALSE(bundle);
  auto left = temporaries(certs());
  ASSERT_EQ(left.size(), foreign.size() + 2);
  // The copy of the first version got its name in the history; its
  // temporary name stayed there.
  EXPECT_EQ(temporaries(history()).size(), 1u);
  EXPECT_EQ(notes_of(kFp), "primera");

  // Writes of other folders leave them.
  ASSERT_TRUE(shared_file_write(test::writable(*vault_), "org-profile.enc", "org-profile", util::as_bytes("perfil")));
  EXPECT_EQ(temporaries(certs()), left);

  // The next write of the folder removes the two, and only them.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), entry_of(kFp2, "nueva")));
  EXPECT_EQ(temporaries(certs()), foreign);
  EXPECT_EQ(test::read_file(certs() / kForeign), "de otro equipo");
  EXPECT_EQ(notes_of(kFp2), "nueva");
  // The write that failed goes through when repeated.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), entry_of(kFp, "segunda")));
  EXPECT_EQ(notes_of(kFp), "segunda");
  EXPECT_EQ(temporaries(certs()), foreign);
  EXPECT_TRUE(temporaries(history()).empty());
}

TEST_F(StrayTemporaries, WhatAnArchiveLeftInTheHistoryGoesAtTheNextArchive) {
  util::set_test_clock_seconds(1750000000);
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), entry_of(kFp, "segunda")));  // makes the history folder
  ASSERT_EQ(temporaries(history()).size(), 0u);

  // The copy gets its name, but its temporary name cannot be removed.
  std::expected<void, VaultError> edit;
  ASSERT_TRUE(run_refusing(removals(), EPERM,
                           [&] { edit = write_meta_entry(test::writable(*vault_), entry_of(kFp, "tercera")); }));
  ASSERT_TRUE(edit) << edit.error().display();
  const auto left = temporaries(history());
  ASSERT_EQ(left.size(), 1u);

  // A write of the certs folder alone (nothing to archive) leaves it; the
  // next archive removes it.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), entry_of(kFp2, "nueva")));
  EXPECT_EQ(temporaries(history()), left);
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), entry_of(kFp, "cuarta")));
  EXPECT_TRUE(temporaries(history()).empty());
  EXPECT_EQ(notes_of(kFp), "cuarta");
  std::set<std::string> versions;
  for (const auto& e : fs::directory_iterator(history())) versions.insert(e.path().filename().string());
  EXPECT_EQ(versions, (std::set<std::string>{kFp + ".meta.enc.1750000000", kFp + ".meta.enc.1750000000-1",
                                             kFp + ".meta.enc.1750000000-2"}));
}

// A share cut off mid-write: the rename and the removal of the temporary
// file both find no such file, yet the file is on the share when it is back.
// It is kept on record, also through a write made while the share is still
// away, and goes at the first write into its folder once the share is back.
TEST_F(StrayTemporaries, WhatAWriteCutOffLeftGoesOnceTheShareIsBack) {
  std::expected<void, VaultError> edit;
  ASSERT_TRUE(run_refusing(renames_and_removals(), ENOENT, [&] {
    edit = write_bundle_entry(test::writable(*vault_), kFp2, {"AA==", "x"});
  }));
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().display(), vault_io_errno(ENOENT).display());
  const auto left = temporaries(certs());
  ASSERT_EQ(left.size(), 1u);

  // Still away at the next write: that write fails, and the record stays.
  const fs::path away = vault_->dir / "fuera";
  fs::rename(certs(), away);
  EXPECT_FALSE(write_meta_entry(test::writable(*vault_), entry_of(kFp2, "durante el corte")));
  fs::rename(away, certs());
  EXPECT_EQ(temporaries(certs()), left);

  // Back: the next write into the folder removes it.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), entry_of(kFp2, "nueva")));
  EXPECT_TRUE(temporaries(certs()).empty());
  EXPECT_EQ(notes_of(kFp2), "nueva");
}

}  // namespace
