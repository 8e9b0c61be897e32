#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <span>
#include <type_traits>

#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "vault/dir_fd.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/header.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;

namespace {

const std::string kPassword = "contraseña de la oficina";

std::string header_text(const std::filesystem::path& folder) {
  return test::read_file(folder / "velmoranquist" / "vault.json");
}

TEST(VaultCreate, WritesTheHeaderAndOpensWithItsPassword) {
  test::TempDir dir;
  const auto folder = dir / "new" / "share";  // does not exist yet
  auto created = vault_create_files(folder.string(), kPassword);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(folder / "velmoranquist" / "certs"));
  EXPECT_EQ(created->dir, folder / "velmoranquist");

  const std::string text = header_text(folder);
  auto doc = json::parse_strict(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kdf", "org_id", "created_at", "check"}));
  EXPECT_EQ((*doc)["version"], 1);
  EXPECT_EQ((*doc)["kdf"]["algorithm"], "argon2id");
  EXPECT_EQ((*doc)["kdf"]["m_cost"], 65536);
  EXPECT_EQ((*doc)["kdf"]["t_cost"], 3);
  EXPECT_EQ((*doc)["kdf"]["p_cost"], 1);
  EXPECT_EQ((*doc)["kdf"]["salt"].get<std::string>().size(), 24u);
  EXPECT_TRUE(std::regex_match((*doc)["org_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text, vault_header_text(created->header));

  auto opened = vault_open_with_password(folder.string(), kPassword);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->key, created->key);
  EXPECT_EQ(opened->header, created->header);

  // The independent reader derives the same key and proves the check.
  auto r = test::run_vault_tool("read", folder, kPassword);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = json::parse_strict(r.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["org_id"], created->header.org_id);

  auto wrong = vault_open_with_password(folder.string(), "otra contraseña");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "la contraseña de la organización no es correcta");

  auto twice = vault_create_files(folder.string(), kPassword);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "ya existe una bóveda en esa carpeta");
  EXPECT_EQ(header_text(folder), text);
}

TEST(VaultCreate, RefusesAFolderWhereVaultJsonIsAFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "velmoranquist" / "vault.json");
  auto r = vault_create_files(dir.path().string(), kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VaultError::Kind::AlreadyExists);
}

TEST(VaultCreate, UnwritableFolderGivesTheReadOnlyText) {
  test::TempDir dir(test::TempDir::Reach::AnyUser);
  chmod(dir.path().c_str(), 0555);
  const int rc = test::run_as_unprivileged(dir.path(), [&] {
    auto r = vault_create_files(dir.path().string(), kPassword);
    if (r) return 1;
    return r.error().display() == "error de acceso a la carpeta de la bóveda: " + std::string(kReadOnlyFolderText) ? 0
                                                                                                                   : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "velmoranquist"));
}

// Two PCs creating a vault in one folder at the same moment: both find no
// vault.json, both derive a key; only one header may land.
TEST(VaultCreate, ConcurrentCreationHasOneWinner) {
  test::TempDir dir;
  const std::string folder = (dir / "share").string();
  int go[2], results[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(90);
      auto r = vault_create_files(folder, "password " + std::to_string(i));
      std::string line = std::to_string(i) + " " + (r ? "ok " + r->header.org_id : r.error().display()) + "\n";
      if (write(results[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(91);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(results[1]);
  ASSERT_EQ(write(go[1], "xx", 2), 2);  // release both at once
  close(go[1]);
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(results[0]);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("([01]) ok ([0-9a-f]{32})"))) << out;
  const std::string winner = m[1], org_id = m[2];
  const std::string loser = winner == "0" ? "1" : "0";
  EXPECT_NE(out.find(loser + " ya existe una bóveda en esa carpeta"), std::string::npos) << out;
  auto opened = vault_open_with_password(folder, "password " + winner);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->header.org_id, org_id);
  // Nothing left behind but the header and the certs folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder) / "velmoranquist")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"certs", "vault.json"}));
}

TEST(VaultOpen, RefusalsOfTheHeader) {
  test::TempDir dir;
  const auto folder = dir / "v";
  const OpenVault made = test::write_test_vault(folder, kPassword);
  const std::string good = header_text(folder);
  const auto edit = [&](const std::function<void(json::Json&)>& f) {
    auto doc = *json::parse_strict(good);
    f(doc);
    return json::write_pretty(doc);
  };
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"org_id edited", edit([](json::Json& d) { d["org_id"] = "0123456789abcdef0123456789abcdef"; }),
       "la contraseña de la organización no es correcta"},
      {"check of another text", edit([&](json::Json& d) {
         d["check"] = util::base64_encode(envelope_encrypt(made.key, "check", made.header.org_id,
                                                           std::string_view("velmoranquist-vault-check-v02")));
       }),
       "la contraseña de la organización no es correcta"},
      {"check damaged",
       edit([](json::Json& d) { d["check"] = util::base64_encode(std::string_view("VQV1 but far too short")); }),
       "la contraseña de la organización no es correcta"},
      {"version 2", edit([](json::Json& d) { d["version"] = 2; }),
       "formato de bóveda no reconocido: versión 2 (esta app entiende la 1)"},
      {"capital A", edit([](json::Json& d) { d["kdf"]["algorithm"] = "Argon2id"; }),
       "formato de bóveda no reconocido: kdf distinto de argon2id"},
      {"check not base64", edit([](json::Json& d) { d["check"] = "***"; }), "formato de bóveda no reconocido: check"},
      {"huge memory cost", edit([](json::Json& d) { d["kdf"]["m_cost"] = 4u << 20; }),
       "formato de bóveda no reconocido: parámetros argon2: coste de memoria por encima de 256 MiB"},
      {"huge time cost", edit([](json::Json& d) { d["kdf"]["t_cost"] = 100000; }),
       "formato de bóveda no reconocido: parámetros argon2: más de 12 pasadas"},
      {"many lanes", edit([](json::Json& d) {
         d["kdf"]["p_cost"] = 1000;
         d["kdf"]["m_cost"] = 8000;
       }),
       "formato de bóveda no reconocido: parámetros argon2: más de 64 hilos"},
      {"not json", "{\"version\": 1,\n  oops", "formato de bóveda no reconocido: * at line 2 column 3"},
      {"missing kdf", R"({"version":1,"org_id":"a","created_at":1,"check":"c"})",
       "formato de bóveda no reconocido: missing field `kdf`"},
  };
  for (const auto& c : cases) {
    test::write_file(folder / "velmoranquist" / "vault.json", c.text);
    auto r = vault_open_with_password(folder.string(), kPassword);
    ASSERT_FALSE(r) << c.name;
    const auto star = c.error.find('*');  // the JSON reader's own wording stands there
    if (star == std::string::npos) {
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r.error().display().starts_with(c.error.substr(0, star)) &&
                  r.error().display().ends_with(c.error.substr(star + 1)))
          << c.name << ": " << r.error().display();
    }
  }
  test::write_file(folder / "velmoranquist" / "vault.json", good);
  EXPECT_TRUE(vault_open_with_password(folder.string(), kPassword));
}

TEST(VaultOpen, MissingVault) {
  test::TempDir dir;
  for (const auto& folder : {dir / "absent", dir.path()}) {
    auto r = vault_open_with_password(folder.string(), kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no hay ninguna bóveda en esa carpeta");
  }
  std::filesystem::create_directories(dir / "velmoranquist" / "vault.json");
  auto as_dir = vault_open_with_password(dir.path().string(), kPassword);
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().kind, VaultError::Kind::Io);
}

// What a folder holds after the vault was unlocked from it: the same vault,
// another office's in its place, a copy of the header under another key
// check, nothing, or a header that does not read.
TEST(VaultIdentity, TheFolderMustStillHoldTheVaultThatWasUnlocked) {
  test::TempDir dir;
  const auto unlocked = test::write_test_vault(dir / "share", kPassword);
  const auto other = test::write_test_vault(dir / "other", kPassword);
  const std::string own_header = test::read_file(unlocked.dir / "vault.json");
  Header same_org = other.header;
  same_org.org_id = unlocked.header.org_id;
  const std::string other_vault = "error de acceso a la carpeta de la bóveda: " + std::string(kOtherVaultText);
  struct Case {
    std::string what;
    std::optional<std::string> header;  // nullopt: no vault.json
    std::string error;                  // "": the check passes
  } cases[] = {
      {"the same vault", own_header, ""},
      {"another office's vault", test::read_file(other.dir / "vault.json"), other_vault},
      {"its organisation under another key", vault_header_text(same_org), other_vault},
      {"no header", std::nullopt, "error de acceso a la carpeta de la bóveda: No such file or directory (os error 2)"},
      {"a header that does not read", "{\"version\": 1", "el fichero vault.json está dañado o ha sido manipulado"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(unlocked.dir / "vault.json");
    if (c.header) test::write_file(unlocked.dir / "vault.json", *c.header);
    auto r = vault_identity_check(unlocked);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.error) << c.what;
  }
}

// Nothing writes into the vault folder without the leave that the identity
// check gives: no writer takes the open vault alone, and nothing but the check
// makes the leave. A new writer that skipped the check would not build.
static_assert(!std::is_constructible_v<VaultWrite, const OpenVault&>);
static_assert(!std::is_convertible_v<const OpenVault&, const VaultWrite&>);
static_assert(
    !std::is_invocable_v<decltype(write_meta_entry), const OpenVault&, const VaultEntry&, platform::FolderFlushes*>);
static_assert(!std::is_invocable_v<decltype(write_bundle_entry), const OpenVault&, std::string_view,
                                   const Pkcs12Bundle&, platform::FolderFlushes*>);
static_assert(
    !std::is_invocable_v<decltype(update_meta_entry), const OpenVault&, const VaultEntry&, platform::FolderFlushes*>);
static_assert(!std::is_invocable_v<decltype(vault_entry_remove), const OpenVault&, std::string_view>);
static_assert(!std::is_invocable_v<decltype(archive_previous_version), const std::filesystem::path&, std::string_view,
                                   std::string_view>);
static_assert(
    !std::is_invocable_v<decltype(shared_file_write), const std::filesystem::path&, const VaultKey&, std::string_view,
                         std::string_view, std::string_view, std::span<const std::uint8_t>, FileDigest*>);

TEST(VaultOpen, OpensAVaultWrittenByTheIndependentWriter) {
  test::TempDir dir;
  auto r = test::run_vault_tool("create", dir.path(), json::write_compact({{"password", kPassword}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto opened = vault_open_with_password(dir.path().string(), kPassword);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->header.org_id + "\n", r.out);
  EXPECT_FALSE(vault_open_with_password(dir.path().string(), kPassword + "x"));
}

// The temporary files that interrupted writes leave behind: a vault that
// opens removes those of its own naming once they are a day old, in the vault
// folder, "certs" and "certs/history" only; a younger one may be another PC's
// write in progress, and nothing of another name, kind or place is touched.
TEST(VaultOpen, RemovesStaleTemporaryFilesOfItsOwnNaming) {
  test::TempDir dir;
  test::write_test_vault(dir.path(), kPassword);
  const auto vdir = dir / "velmoranquist";
  const auto certs = vdir / "certs", history = certs / "history", other = certs / "other";
  std::filesystem::create_directories(history);
  std::filesystem::create_directories(other);
  const std::int64_t now = ::time(nullptr);
  auto plant = [&](const std::filesystem::path& p, std::int64_t age, const std::string& content = "") {
    test::write_file(p, content);
    const struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const std::int64_t kDay = 24 * 60 * 60, kOld = 2 * kDay, kYoung = 60 * 60;
  const std::vector<std::filesystem::path> stale = {
      vdir / "vault.tmp-0123abcd",
      vdir / "dehu-config.tmp-ffffffff",
      certs / "0A1B.meta.tmp-00000000",
      history / "0A1B.meta.enc.tmp-9abcdef0",
  };
  for (const auto& p : stale) plant(p, kOld, "x");
  plant(vdir / "vacío.tmp-12345678", kOld);  // empty: a write that was cut before its first byte
  std::vector<std::filesystem::path> kept = {
      vdir / "org-profile.tmp-1a2b3c4d",  // an hour old: maybe another PC's write
      certs / "AB.p12.tmp-1a2b3c4",       // seven digits
      certs / "AB.p12.tmp-1A2B3C4D",      // upper-case digits
      certs / "AB.p12.TMP-1a2b3c4d",     certs / "AB.p12.tmp-1a2b3c4d.enc",
      certs / "AB.p12.tmp-1a2b3c4dx",    vdir / "velmoranquist-backup-2025-01-01.tmp",
      other / "AB.meta.tmp-1a2b3c4d",  // not one of the three folders
      dir / "fuera.tmp-1a2b3c4d",      // beside the vault folder
  };
  plant(kept[0], kYoung, "x");
  for (std::size_t i = 1; i < kept.size(); ++i) plant(kept[i], kOld, "x");
  // A folder and a link of that naming are not our files either.
  const auto folder = certs / "carpeta.tmp-1a2b3c4d", link = certs / "enlace.tmp-1a2b3c4d";
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(dir / "fuera.tmp-1a2b3c4d", link);
  for (const auto& p : {folder, link}) {
    const struct timespec times[2] = {{now - kOld, 0}, {now - kOld, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // A wrong password opens nothing and removes nothing.
  ASSERT_FALSE(vault_open_with_password(dir.path().string(), "otra contraseña"));
  for (const auto& p : stale) EXPECT_TRUE(std::filesystem::exists(p)) << p;

  ASSERT_TRUE(vault_open_with_password(dir.path().string(), kPassword));
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_FALSE(std::filesystem::exists(vdir / "vacío.tmp-12345678"));
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(vdir / "vault.json"));

  // The count, for a folder given directly; a missing folder is no error.
  plant(certs / "AB.meta.tmp-00000001", kOld);
  EXPECT_EQ(remove_stale_vault_temporaries(vdir, now), 1u);
  EXPECT_EQ(remove_stale_vault_temporaries(dir / "no-such", now), 0u);
  // A file exactly a day old stays; a second later it goes.
  plant(certs / "AB.meta.tmp-00000002", kDay);
  EXPECT_EQ(remove_stale_vault_temporaries(vdir, now), 0u);
  EXPECT_EQ(remove_stale_vault_temporaries(vdir, now + 1), 1u);
}

// The certs folder or its history folder made a link by anyone who can write
// the share: the vault does not open, and nothing in the folder the link
// leads to is listed or removed, however much it looks like a stale
// temporary file of ours.
TEST(VaultOpen, RefusesCertsOrHistoryThatIsALinkAndSweepsNothingThrough) {
  for (const std::string linked : {"certs", "certs/history"}) {
    test::TempDir dir;
    test::write_test_vault(dir.path(), kPassword);
    const auto vdir = dir / "velmoranquist";
    std::filesystem::create_directories(vdir / "certs" / "history");
    const auto victim = dir / "victim";
    std::filesystem::create_directories(victim);
    const auto file = victim / "informe.tmp-0123abcd";
    test::write_file(file, "del usuario");
    const std::int64_t now = ::time(nullptr);
    const struct timespec times[2] = {{now - 3 * 24 * 60 * 60, 0}, {now - 3 * 24 * 60 * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::filesystem::remove_all(vdir / linked);
    std::filesystem::create_symlink(victim, vdir / linked);

    auto opened = vault_open_with_password(dir.path().string(), kPassword);
    ASSERT_FALSE(opened) << linked;
    EXPECT_EQ(opened.error().display(),
              "error de acceso a la carpeta de la bóveda: «" + linked + "» " + std::string(kVaultFolderLinkText));
    EXPECT_EQ(remove_stale_vault_temporaries(vdir, now), 0u) << linked;
    EXPECT_TRUE(std::filesystem::exists(file)) << linked;
  }
}

// A path made from a held folder names that folder for the life of the
// process, however many other vault folders the process opens meanwhile (an
// office going through the shares of its clients).
TEST(VaultOpen, AHeldFoldersPathNamesItWhileOtherVaultsAreOpened) {
  test::TempDir dir;
  const auto folders_of = [&](int n) { return dir / ("oficina-" + std::to_string(n)) / "velmoranquist"; };
  for (int n = 0; n < 20; ++n) std::filesystem::create_directories(folders_of(n) / "certs" / "history");
  ASSERT_TRUE(vault_folders_open(folders_of(0), false));
  const auto certs = certs_folder_path(folders_of(0));
  const auto history = history_folder_path(folders_of(0));
  ASSERT_TRUE(certs.string().starts_with("/proc/self/fd/")) << certs;
  for (int n = 1; n < 20; ++n) ASSERT_TRUE(vault_folders_open(folders_of(n), false)) << n;
  EXPECT_EQ(std::filesystem::read_symlink(certs), folders_of(0) / "certs");
  EXPECT_EQ(std::filesystem::read_symlink(history), folders_of(0) / "certs" / "history");
}

}  // namespace
