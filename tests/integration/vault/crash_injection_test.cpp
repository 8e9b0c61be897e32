// Crash injection: a child process performs one kind of vault write and is
// killed (strace delivers SIGKILL) at its N-th call of one of the system
// calls that change files, for every such call and every N. After each kill
// every file is its old or its new version, the vault opens and lists every
// entry, no file of a real name is empty, nothing of the earlier versions is
// lost, the temporary files left behind go once they are a day old, and the
// write repeated afterwards completes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "crash_writes.hpp"
#include "test_support.hpp"
#include "vault/backup.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/files.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"

namespace {

using namespace vq;
using namespace vq::test::crash;
namespace fs = std::filesystem;

// The system calls that change files or folders. Killing the child at any
// other call leaves the same files as killing it at the next of these.
const std::vector<std::string> kChangingCalls = {
    "write",  "pwrite64", "writev",   "pwritev", "rename",    "renameat",  "renameat2", "link",
    "linkat", "unlink",   "unlinkat", "fsync",   "fdatasync", "ftruncate", "mkdir",     "mkdirat",
};

const std::string kStrace = "/usr/bin/strace";

std::string joined(const std::vector<std::string>& items, std::string_view sep = ",") {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// Every regular file below the folders that the writes touch, by its path
// relative to the work folder.
std::map<std::string, std::string> files_of(const Layout& at) {
  std::map<std::string, std::string> out;
  for (const fs::path& top : {at.share(), at.backups()}) {
    if (!fs::exists(top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), at.root).string()] = test::read_file(e.path());
    }
  }
  if (fs::exists(at.export_file())) out[at.export_file().filename().string()] = test::read_file(at.export_file());
  return out;
}

bool temporary_name(const fs::path& rel) {
  const std::string name = rel.filename().string();
  return vault::is_temporary_name(name) || vault::is_backup_temp_file_name(name);
}

std::set<std::string> listed(const vault::OpenVault& v) {
  std::set<std::string> out;
  auto entries = vault::list_vault_entries(v);
  if (!entries) {
    ADD_FAILURE() << "the vault does not list: " << entries.error().display();
    return out;
  }
  for (const auto& e : *entries) out.insert(e.fingerprint);
  return out;
}

// The certificate fingerprints the listing may show after a write of this
// kind was cut at any point.
std::vector<std::set<std::string>> listings_allowed(std::string_view kind) {
  if (kind == "entry") return {{kFpOld}, {kFpOld, kFpNew}};
  if (kind == "remove") return {{kFpOld}, {}};
  if (kind == "import") return {{kFpOld}, {kFpOld, kFpImported}};
  return {{kFpOld}};
}

std::string certs_file(const std::string& fp, std::string_view kind) {
  return "share/velmoranquist/certs/" + fp + "." + std::string(kind) + ".enc";
}

// The files a write of this kind may replace, create or remove.
std::set<std::string> changed_by(std::string_view kind) {
  if (kind == "entry") return {certs_file(kFpNew, "meta")};
  if (kind == "bundle") return {certs_file(kFpNew, "p12")};
  if (kind == "history" || kind == "remove") return {certs_file(kFpOld, "meta"), certs_file(kFpOld, "p12")};
  if (kind == "import") {
    return {certs_file(kFpOld, "meta"), certs_file(kFpOld, "p12"), certs_file(kFpImported, "meta"),
            certs_file(kFpImported, "p12")};
  }
  if (kind == "export") return {"exportado.certvault"};
  if (kind == "backup") return {"copias/" + vault::backup_file_name(kBackupDate)};
  std::set<std::string> shared;
  for (const auto& f : kSharedFiles) shared.insert("share/velmoranquist/" + std::string(f.name));
  return shared;
}

// The files that hold their new version (or, for a removal, are gone) once
// the write has completed. An import cut between the two files of an updated
// certificate and repeated finds the metadata up to date and keeps the
// bundle it has, so that bundle may stay old.
std::set<std::string> completed_by(std::string_view kind) {
  auto files = changed_by(kind);
  if (kind == "import") files.erase(certs_file(kFpOld, "p12"));
  return files;
}

class CrashInjection : public ::testing::TestWithParam<WriteKind> {
 protected:
  void SetUp() override {
    if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
    work_ = Layout{dir_ / "trabajo"};
    start_ = dir_ / "inicio";
    auto r = test::run_command({VQ_VAULT_WRITE_DRIVER, "prepare", work_.root.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::copy(work_.root, start_, fs::copy_options::recursive);
    before_ = files_of(work_);
    ASSERT_EQ(before_.count("share/velmoranquist/certs/history/" + kFpOld + ".meta.enc." + std::to_string(kClock)), 1u);
  }

  void reset_work() {
    fs::remove_all(work_.root);
    fs::copy(start_, work_.root, fs::copy_options::recursive);
  }

  test::CommandResult run_driver(const std::vector<std::string>& strace_args = {}) {
    std::vector<std::string> argv;
    if (!strace_args.empty()) {
      argv = {kStrace, "-f", "-qq"};
      argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    }
    argv.insert(argv.end(), {VQ_VAULT_WRITE_DRIVER, std::string(GetParam().name), work_.root.string()});
    return test::run_command(argv);
  }

  // How often a whole write makes each of the changing calls.
  std::map<std::string, int> count_calls() {
    reset_work();
    const fs::path log = dir_ / "llamadas.txt";
    auto r = run_driver({"-o", log.string(), "-e", "trace=" + joined(kChangingCalls)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, int> counts;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      std::size_t i = line.find_first_not_of("0123456789 ");
      if (i == std::string::npos || line.compare(i, 3, "+++") == 0 || line.compare(i, 3, "---") == 0) continue;
      const std::size_t paren = line.find('(', i);
      if (paren == std::string::npos) continue;
      ++counts[line.substr(i, paren - i)];
    }
    return counts;
  }

  // What a cut write left; `complete` after a write that ran to its end
  // (which may have followed a cut one: its history copies may then hold a
  // version that the cut write had already put in place).
  void check_files(const std::string& context, bool complete, bool repeated = false) {
    SCOPED_TRACE(context);
    const std::string_view kind = GetParam().name;
    auto opened = vault::vault_open_with_password(work_.share().string(), kPassword);
    ASSERT_TRUE(opened) << opened.error().display();
    const vault::OpenVault& v = *opened;
    const auto now = files_of(work_);
    const auto may_change = changed_by(kind);
    const auto must_change = completed_by(kind);
    const fs::path certs = "share/velmoranquist/certs", history = certs / "history";

    // An entry file's content: its new version, or (for the history) an earlier one.
    auto new_entry_version = [&](const std::string& fp, std::string_view entry_kind) -> bool {
      if (entry_kind == "meta") {
        auto e = vault::read_meta_entry(v, fp);
        return e && e->meta.notes == kNewNotes;
      }
      auto b = vault::read_bundle(v, fp);
      return b && b->password == kNewBundlePassword;
    };

    std::set<std::string> metas;
    for (const auto& [rel, bytes] : now) {
      const fs::path path(rel);
      const std::string name = path.filename().string();
      if (temporary_name(path)) continue;
      EXPECT_FALSE(bytes.empty()) << "empty file " << rel;
      if (path.parent_path() == certs && name.ends_with(".meta.enc")) metas.insert(name.substr(0, name.size() - 9));

      const auto old = before_.find(rel);
      if (old != before_.end() && old->second == bytes) {
        EXPECT_FALSE(complete && must_change.contains(rel)) << rel << " holds its old version after the write";
        continue;
      }
      if (path.parent_path() == history) {
        // A new name, holding a copy of an earlier version of its entry file.
        EXPECT_EQ(old, before_.end()) << "an earlier history copy was replaced: " << rel;
        const auto enc = name.find(".enc.");
        ASSERT_NE(enc, std::string::npos) << rel;
        const std::string source = (certs / name.substr(0, enc + 4)).string();
        const auto earlier = before_.find(source);
        if (earlier != before_.end() && earlier->second == bytes) continue;
        // Only a repeated write archives what the cut one had written.
        const auto dot = name.find('.');
        const std::string fp = name.substr(0, dot), entry_kind = name.substr(dot + 1, enc - dot - 1);
        auto plain = vault::envelope_decrypt(v.key, entry_kind, fp, util::as_bytes(bytes));
        EXPECT_TRUE(repeated && plain) << "a history copy that is no earlier version: " << rel;
        continue;
      }
      EXPECT_TRUE(may_change.contains(rel)) << "changed or new file " << rel;
      if (path.parent_path() == certs && (name.ends_with(".meta.enc") || name.ends_with(".p12.enc"))) {
        const bool meta = name.ends_with(".meta.enc");
        const std::string fp = name.substr(0, name.size() - (meta ? 9 : 8));
        EXPECT_TRUE(new_entry_version(fp, meta ? "meta" : "p12")) << rel << " is neither its old nor its new version";
      } else if (name.ends_with(".certvault")) {
        auto file = vault::certvault_file_from_json(bytes);
        ASSERT_TRUE(file) << rel << ": " << file.error().display();
        ASSERT_EQ(file->records.size(), 1u) << rel;
        EXPECT_EQ(file->records[0].fingerprint, kFpOld) << rel;
      } else {
        const auto shared =
            std::find_if(kSharedFiles.begin(), kSharedFiles.end(), [&](const SharedFile& f) { return f.name == name; });
        ASSERT_NE(shared, kSharedFiles.end()) << rel;
        auto content = vault::shared_file_read(v.dir, v.key, v.org_id(), shared->name, shared->label);
        ASSERT_TRUE(content && *content) << rel;
        EXPECT_EQ(util::as_text(**content), shared_content(name, true)) << rel;
      }
    }
    // Nothing earlier is lost: only a removal takes entry files away, and
    // each of them has its copy in the history.
    for (const auto& [rel, bytes] : before_) {
      if (now.contains(rel)) continue;
      EXPECT_TRUE(kind == "remove" && may_change.contains(rel)) << "lost " << rel;
      bool archived = false;
      for (const auto& [other, content] : now) archived |= fs::path(other).parent_path() == history && content == bytes;
      EXPECT_TRUE(archived) << rel << " is gone without its copy in the history";
    }
    if (complete && kind == "remove") {
      for (const auto& rel : may_change) EXPECT_FALSE(now.contains(rel)) << rel << " is still there";
    }
    // No cut leaves a certificate's entry without its key bundle (the one
    // write of an entry alone aside).
    if (kind != "entry") {
      for (const auto& fp : metas) {
        EXPECT_TRUE(now.contains(certs_file(fp, "p12"))) << fp.substr(0, 8) << ": an entry without its bundle";
      }
    }
    // The vault lists every metadata entry there is, and only an allowed set.
    const auto shown = listed(v);
    EXPECT_EQ(shown, metas);
    const auto allowed = listings_allowed(kind);
    EXPECT_TRUE(complete ? shown == allowed.back() : std::find(allowed.begin(), allowed.end(), shown) != allowed.end())
        << "listed " << joined(std::vector<std::string>(shown.begin(), shown.end()));
  }

  // Ages the temporary files by two days and opens the vault: none is left
  // in the vault, and no file of the vault is empty. Those of the backup
  // folder are aged too, for the repeated backup to remove.
  void check_temporaries_go(const std::string& context, int& temporaries) {
    SCOPED_TRACE(context);
    const std::time_t old = std::time(nullptr) - 2 * 24 * 60 * 60;
    for (const auto& e : fs::recursive_directory_iterator(work_.share())) {
      if (!e.is_regular_file() || !vault::is_temporary_name(e.path().filename().string())) continue;
      ++temporaries;
      const struct timespec times[2] = {{old, 0}, {old, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
    }
    ASSERT_TRUE(vault::vault_open_with_password(work_.share().string(), kPassword));
    // The backup folder's go at the next backup, by the child's clock.
    if (fs::exists(work_.backups())) {
      const std::time_t stale = kClock - 2 * 24 * 60 * 60;
      for (const auto& e : fs::directory_iterator(work_.backups())) {
        if (!e.is_regular_file() || !temporary_name(e.path().filename())) continue;
        ++temporaries;
        const struct timespec times[2] = {{stale, 0}, {stale, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(work_.share())) {
      if (!e.is_regular_file()) continue;
      EXPECT_FALSE(vault::is_temporary_name(e.path().filename().string())) << e.path();
      EXPECT_GT(e.file_size(), 0u) << e.path();
    }
  }

  test::TempDir dir_;
  Layout work_;
  fs::path start_;
  std::map<std::string, std::string> before_;
};

TEST_P(CrashInjection, EveryKillLeavesOldOrNewVersions) {
  const std::string kind(GetParam().name);
  const auto counts = count_calls();
  ASSERT_FALSE(counts.empty());
  // A completed write as the reference of what "new" means.
  check_files("completed write", true);

  int kills = 0, temporaries = 0;
  std::ostringstream per_call;
  for (const auto& [call, count] : counts) {
    int killed_here = 0;
    for (int n = 1;; ++n) {
      const std::string context = kind + ": killed at " + call + " #" + std::to_string(n);
      reset_work();
      auto r = run_driver({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                           "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
      if (r.exit_code == 0) {
        EXPECT_EQ(n, count + 1) << context << ": the write made a different number of calls";
        break;
      }
      ASSERT_EQ(r.exit_code, 128 + SIGKILL) << context << ": " << r.err;
      ASSERT_LE(n, count) << context << ": killed past the calls that were counted";
      ++kills;
      ++killed_here;
      ASSERT_NO_FATAL_FAILURE(check_files(context, false));
      ASSERT_NO_FATAL_FAILURE(check_temporaries_go(context, temporaries));
      // The write repeated after the crash completes.
      auto again = run_driver();
      ASSERT_EQ(again.exit_code, 0) << context << ": repeated: " << again.err;
      ASSERT_NO_FATAL_FAILURE(check_files(context + ", repeated", true, true));
      if (fs::exists(work_.backups())) {
        for (const auto& e : fs::directory_iterator(work_.backups())) {
          EXPECT_FALSE(temporary_name(e.path().filename())) << context << ": left " << e.path();
        }
      }
    }
    per_call << " " << call << "=" << killed_here;
  }
  std::cout << "[crash] " << kind << ": " << kills << " kills (" << per_call.str().substr(1) << "), " << temporaries
            << " temporary files removed, nothing torn\n";
  RecordProperty("kills", kills);
  EXPECT_GT(kills, 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, CrashInjection, ::testing::ValuesIn(kWriteKinds),
                         [](const ::testing::TestParamInfo<WriteKind>& info) { return std::string(info.param.name); });

}  // namespace
