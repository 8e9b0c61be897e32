/*
 * Checks how the vault stores data on disk, from the bottom up: sealing bytes into envelopes, the
 * Spanish texts of its errors, the atomic, new-only and exclusive file writes, and the bounded
 * reading and writing of files in the vault folder. The tests share no state, and those that touch
 * the disk work in a temporary folder of their own. The calls under test return their failures, so
 * a test asserts on the result before it looks at the value, the error kind or the text. The
 * permission tests make their call as an unprivileged user, because root is not held back by mode
 * bits.
 */
#include "vault/envelope.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <utility>

#include "test_support.hpp"
#include "util/bytes.hpp"
#include "vault/files.hpp"
#include "vault/root_files.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;
using vq::util::Bytes;

namespace {

VaultKey random_key() { return test::random_vault_key(); }

TEST(Envelope, RoundTripsAndHasTheDocumentedLayout) {
  const VaultKey key = random_key();
  // The sizes cover empty text, both sides of the 16-byte edge and a larger text. An envelope adds
  // 32 bytes whatever the size: 4 of magic, 12 of nonce and 16 of tag. Empty text therefore gives
  // 32 bytes and 17 bytes give 49.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u}) {
    Bytes plain = util::random_bytes(n);
    Bytes env = envelope_encrypt(key, "meta", "ABC", plain);
    ASSERT_EQ(env.size(), n + 32) << n;
    EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "VQV1");
    auto back = envelope_decrypt(key, "meta", "ABC", env);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, plain);

    // The same envelope made in the text's own buffer, after a head of any bytes.
    std::string framed(kEnvelopeHeaderSize, 'x');
    framed.append(util::as_text(plain));
    // The text must already sit behind kEnvelopeHeaderSize bytes of room, since sealing overwrites
    // that head and adds the tag at the end. The result has to open with the same call as an
    // envelope made by envelope_encrypt.
    envelope_seal_in_place(key, "meta", "ABC", framed);
    ASSERT_EQ(framed.size(), n + 32) << n;
    EXPECT_EQ(framed.substr(0, 4), "VQV1");
    auto opened = envelope_decrypt(key, "meta", "ABC", util::as_bytes(framed));
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain);
    // The entry name is authenticated along with the text, so asking for ABD instead of ABC fails
    // even though key, label and bytes are right.
    EXPECT_FALSE(envelope_decrypt(key, "meta", "ABD", util::as_bytes(framed)));
  }
}

TEST(Envelope, FreshNonceEveryTime) {
  const VaultKey key = random_key();
  Bytes a = envelope_encrypt(key, "p12", "X", std::string_view("same text"));
  Bytes b = envelope_encrypt(key, "p12", "X", std::string_view("same text"));
  ASSERT_EQ(a.size(), b.size());
  // The slices follow the layout: bytes 4 to 15 are the nonce, the last 16 are the tag and the
  // ciphertext lies between. Key, label, name and text are equal in both calls, so only a new
  // nonce can make the other two parts differ.
  EXPECT_NE(Bytes(a.begin() + 4, a.begin() + 16), Bytes(b.begin() + 4, b.begin() + 16));
  EXPECT_NE(Bytes(a.begin() + 16, a.end() - 16), Bytes(b.begin() + 16, b.end() - 16));
  EXPECT_NE(Bytes(a.end() - 16, a.end()), Bytes(b.end() - 16, b.end()));
}

TEST(Envelope, EverythingThatDoesNotAuthenticateIsTamperedNamingTheFile) {
  const VaultKey key = random_key();
  // The text is 7 bytes long, so the envelope has 39 and the loop below makes 39 cases, each with
  // a single bit changed in a different byte.
  const Bytes env = envelope_encrypt(key, "meta", "FP1", std::string_view("{\"a\":1}"));
  struct Case {
    std::string name;
    Bytes envelope;
    std::string label = "meta", entry = "FP1";
    VaultKey key;
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < env.size(); ++i) {  // a flipped bit anywhere: magic, nonce, ciphertext, tag
    Bytes e = env;
    e[i] ^= 0x01;
    cases.push_back({"flip " + std::to_string(i), e, "meta", "FP1", key});
  }
  // The smallest envelope is 32 bytes, that of an empty text, so 31 bytes cannot hold magic, nonce
  // and tag. Such input must come back as an ordinary Tampered error, just like a failed tag.
  cases.push_back({"31 bytes", Bytes(31, 0), "meta", "FP1", key});
  cases.push_back({"empty", Bytes{}, "meta", "FP1", key});
  Bytes other_magic = env;
  other_magic[3] = '2';
  cases.push_back({"magic VQV2", other_magic, "meta", "FP1", key});
  cases.push_back({"truncated", Bytes(env.begin(), env.end() - 1), "meta", "FP1", key});
  // In these three cases the envelope is intact and only what the reader supplies is different. A
  // file copied over another entry's file, or read with another vault's key, is thus refused like
  // a damaged one.
  cases.push_back({"other label", env, "p12", "FP1", key});
  cases.push_back({"other name", env, "meta", "FP2", key});
  cases.push_back({"other key", env, "meta", "FP1", random_key()});
  for (const auto& c : cases) {
    auto r = envelope_decrypt(c.key, c.label, c.entry, c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, VaultError::Kind::Tampered) << c.name;
    // The file name in the message is put together from the entry and label the caller asked for,
    // not from the envelope's content: the "other label" case reports FP1.p12.enc.
    EXPECT_EQ(r.error().display(), "el fichero " + c.entry + "." + c.label + ".enc está dañado o ha sido manipulado")
        << c.name;
  }
}

TEST(VaultError, TextsOfEveryVariant) {
  // The texts are compared whole because users see them. A very long identifier is cut to 80
  // characters plus an ellipsis, so a name of a mebibyte cannot flood the message. EACCES gets its
  // own advice about the read-only share, while other system errors keep the system's text and
  // number.
  const std::vector<std::pair<VaultError, std::string>> cases = {
      {VaultError::no_vault(), "no hay ninguna bóveda en esa carpeta"},
      {VaultError::already_exists(), "ya existe una bóveda en esa carpeta"},
      {VaultError::wrong_password(), "la contraseña de la organización no es correcta"},
      {VaultError::tampered("A.meta.enc"), "el fichero A.meta.enc está dañado o ha sido manipulado"},
      {VaultError::unknown_format("check"), "formato de bóveda no reconocido: check"},
      {VaultError::not_found("AB"), "no se ha encontrado el certificado AB en la bóveda"},
      {VaultError::not_found(std::string(1 << 20, 'A')),
       "no se ha encontrado el certificado " + std::string(80, 'A') + "\u2026 en la bóveda"},
      {VaultError::io("x"), "error de acceso a la carpeta de la bóveda: x"},
      {VaultError::credential("y"), "gestor de credenciales del sistema: y"},
      {vault_io_errno(EACCES),
       "error de acceso a la carpeta de la bóveda: la carpeta compartida es de solo lectura para este equipo; pide "
       "permisos de escritura o usa otro equipo para modificar la bóveda"},
      {vault_io_errno(ENOSPC), "error de acceso a la carpeta de la bóveda: No space left on device (os error 28)"},
      {vault_io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
       "error de acceso a la carpeta de la bóveda: No such file or directory (os error 2)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(AtomicWrite, TemporaryNameReplacesTheExtension) {
  // Only the last extension goes: AB12.meta.enc keeps its .meta. A leading dot does not start an
  // extension, so .hidden stays whole, and a lone trailing dot counts as an empty extension and is
  // dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vault.json", "vault.tmp-"},        {"dehu-config.enc", "dehu-config.tmp-"},
      {"AB12.meta.enc", "AB12.meta.tmp-"}, {"noext", "noext.tmp-"},
      {".hidden", ".hidden.tmp-"},         {"trailing.", "trailing.tmp-"},
  };
  const std::regex digits("[0-9a-f]{8}");
  for (const auto& [name, prefix] : cases) {
    const auto tmp = temporary_path(std::filesystem::path("/some/dir") / name);
    // The temporary file has to be in the target's own folder, because a rename replaces a file in
    // one step only within one file system.
    EXPECT_EQ(tmp.parent_path(), "/some/dir") << name;
    const std::string f = tmp.filename().string();
    ASSERT_EQ(f.size(), prefix.size() + 8) << f;
    EXPECT_EQ(f.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::regex_match(f.substr(prefix.size()), digits)) << f;
  }
}

// Directory iteration has no fixed order, so the names are sorted before tests compare them with a
// list. Hidden entries are included, which means a leftover temporary file of any name would show
// up.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const auto target = dir / "vault.json";
  ASSERT_TRUE(file_write_atomic(target, util::as_bytes("first")));
  // The second text has another length than the first, so the read below would show a mix of both
  // contents.
  ASSERT_TRUE(file_write_atomic(target, util::as_bytes("second, longer")));
  EXPECT_EQ(test::read_file(target), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.json"});
}

TEST(AtomicWrite, FailureKeepsTheOldFileAndNoTemporary) {
  test::TempDir dir;
  const auto target = dir / "vault.json";
  test::write_file(target, "old");
  // A folder where the target should be: the rename fails.
  const auto blocked = dir / "blocked";
  // The inner folder makes the obstacle non-empty, and finding it afterwards proves that the
  // failed write did not clear the way for itself. Listing the parent then shows whether the
  // temporary file was removed after the failed rename.
  std::filesystem::create_directories(blocked / "inner");
  auto r = file_write_atomic(blocked, util::as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VaultError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "vault.json"}));
  // A missing folder: nothing written anywhere.
  auto missing = file_write_atomic(dir / "nope" / "x.enc", util::as_bytes("new"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "error de acceso a la carpeta de la bóveda: No such file or directory (os error 2)");
  EXPECT_EQ(test::read_file(target), "old");
}

TEST(AtomicWrite, ReadOnlyFolderGivesTheReadOnlyText) {
  test::TempDir dir(test::TempDir::Reach::AnyUser);
  const auto folder = dir / "share";
  std::filesystem::create_directories(folder);
  test::write_file(folder / "org-profile.enc", "old");
  // The mode changes only after the old file is in place, since creating it later could fail. The
  // folder's write permission is what counts here: an atomic write must create a temporary file
  // beside the target, whatever the target's own mode.
  chmod(folder.c_str(), 0555);
  // The exit code tells the outcomes apart: 0 is the expected text, 1 a write that wrongly
  // succeeded and 2 some other error.
  const int rc = test::run_as_unprivileged(folder, [&] {
    auto r = file_write_atomic(folder / "org-profile.enc", util::as_bytes("new"));
    if (r) return 1;
    return r.error().detail == kReadOnlyFolderText ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(test::read_file(folder / "org-profile.enc"), "old");
}

TEST(NewFileWrite, NeverReplacesAnything) {
  test::TempDir dir;
  const auto target = dir / "vault.json";
  ASSERT_TRUE(file_write_new(target, util::as_bytes("mine")));
  EXPECT_EQ(test::read_file(target), "mine");
  auto again = file_write_new(target, util::as_bytes("theirs"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, VaultError::Kind::AlreadyExists);
  EXPECT_EQ(test::read_file(target), "mine");
  // A folder of that name counts as taken too, and gives the same error kind as a file.
  std::filesystem::create_directory(dir / "as-dir.json");
  auto over_dir = file_write_new(dir / "as-dir.json", util::as_bytes("x"));
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().kind, VaultError::Kind::AlreadyExists);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"as-dir.json", "vault.json"}));
}

TEST(ExclusiveCreate, RefusesATakenNameAndASymlink) {
  test::TempDir dir;
  test::write_file(dir / "taken", "x");
  EXPECT_EQ(file_create_exclusive(dir / "taken", util::as_bytes("y")).error(), EEXIST);
  // The link points at a name that does not exist. Following it would create "elsewhere", so the
  // call must fail on the link itself with EEXIST, and the check below confirms that nothing
  // appeared at the other end.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(file_create_exclusive(dir / "link", util::as_bytes("y")).error(), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_EQ(test::read_file(dir / "taken"), "x");
}

TEST(SharedFile, WriteReadMissingAndForeign) {
  test::TempDir share;
  const OpenVault vault = test::keyed_test_vault(share.path());
  const VaultKey& key = vault.key;
  const std::string org = vault.org_id();
  // The result has two levels: the outer one tells whether reading worked, the inner one whether
  // there was a file. A missing file, or even a missing folder, is a success with nothing inside,
  // so callers must test both before using the bytes.
  auto missing = shared_file_read(vault.dir, key, org, "dehu-seen.enc", "dehu-seen");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto gone_folder = shared_file_read(vault.dir / "no-such", key, org, "dehu-seen.enc", "dehu-seen");
  ASSERT_TRUE(gone_folder);
  EXPECT_FALSE(gone_folder->has_value());

  ASSERT_TRUE(shared_file_write(test::writable(vault), "dehu-seen.enc", "dehu-seen", util::as_bytes("[1,2]")));
  auto back = shared_file_read(vault.dir, key, org, "dehu-seen.enc", "dehu-seen");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(util::as_text(**back), "[1,2]");
  // The same file read as another vault's or under another label.
  for (auto [other, label] : {std::pair{std::string("org2"), "dehu-seen"}, std::pair{org, "dehu-config"}}) {
    auto foreign = shared_file_read(vault.dir, key, other, "dehu-seen.enc", label);
    ASSERT_FALSE(foreign);
    // The error names the organization and label that were asked for, not the name on disk:
    // dehu-seen.enc read for org2 is reported as org2.dehu-seen.enc.
    EXPECT_EQ(foreign.error().detail, other + "." + label + ".enc");
  }
}

TEST(SharedFile, UnreadableFileGivesTheReadOnlyText) {
  test::TempDir share(test::TempDir::Reach::AnyUser);
  const OpenVault vault = test::keyed_test_vault(share.path());
  ASSERT_TRUE(shared_file_write(test::writable(vault), "dehu-config.enc", "dehu-config", util::as_bytes("x")));
  // With no permission bits left, opening the file fails for an ordinary user. The read then gives
  // the same text as a refused write, and must not pass the file off as missing.
  chmod((vault.dir / "dehu-config.enc").c_str(), 0000);
  const int rc = test::run_as_unprivileged(share.path(), [&] {
    auto r = shared_file_read(vault.dir, vault.key, vault.org_id(), "dehu-config.enc", "dehu-config");
    if (r) return 1;
    return r.error().detail == kReadOnlyFolderText ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

// Every file of the vault folder is read only as a regular file of at most its
// bound, no link followed, its size looked at before anything is read: a
// member's garbage of any size costs its file alone, which is named.
TEST(RootFiles, ReadWithinTheirBoundAsRegularFilesOnly) {
  test::TempDir dir;
  const auto victim = dir / "victim.json";
  test::write_file(victim, R"({"version":1})");
  for (const RootFile& file : kRootFiles) {
    SCOPED_TRACE(std::string(file.name));
    const auto path = dir / std::string(file.name);
    // Clears the path before making the next object, because truncate, symlink, mkfifo and the
    // folder would otherwise meet the previous one. Removing a link leaves its target alone, so
    // victim.json survives the whole loop.
    const auto plant = [&](const std::function<void()>& make) {
      std::filesystem::remove_all(path);
      make();
    };
    const auto sized = [&](std::size_t size) {
      // The size is captured by value because the returned function runs after sized has ended.
      // Truncating an empty file upwards sets its length without writing data, so the huge case is
      // cheap to make.
      return [&, size] {
        test::write_file(path, "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
      };
    };
    const std::string damaged = "el fichero " + std::string(file.name) + " está dañado o ha sido manipulado";

    plant(sized(file.max_bytes));
    auto whole = root_file_read(dir.path(), file.name);
    ASSERT_TRUE(whole && whole->has_value());
    EXPECT_EQ((*whole)->size(), file.max_bytes);
    // Drops the buffer of the largest accepted read before the next cases run.
    whole = {};

    // Each of these must be reported as damage to the named file. Opening a pipe for reading
    // normally waits for a writer, so a reader that did not guard against it would hang here
    // instead of failing.
    const std::pair<std::string, std::function<void()>> refused[] = {
        {"one byte past its bound", sized(file.max_bytes + 1)},
        {"1 GiB less a byte", sized((std::size_t{1} << 30) - 1)},
        {"a link to a file", [&] { std::filesystem::create_symlink(victim, path); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (const auto& [what, make] : refused) {
      plant(make);
      auto r = root_file_read(dir.path(), file.name);
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().display(), damaged) << what;
    }
    plant([&] { std::filesystem::create_directory(path); });
    auto folder = root_file_read(dir.path(), file.name);
    ASSERT_FALSE(folder);
    // A folder in the file's place is an access error, not damage, unlike the cases above.
    EXPECT_EQ(folder.error().kind, VaultError::Kind::Io);
    plant([] {});
    auto missing = root_file_read(dir.path(), file.name);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
  }
  EXPECT_EQ(test::read_file(victim), R"({"version":1})");
}

// A shared file this PC would write past its bound is not written: every PC
// would refuse it as damage.
TEST(RootFiles, NoWritePastTheBound) {
  test::TempDir share;
  const OpenVault vault = test::keyed_test_vault(share.path());
  const std::filesystem::path& dir = vault.dir;
  // The bound applies to the file on disk, so the envelope's overhead comes off first: with 16 KiB
  // allowed and 32 bytes added, 16352 bytes of text fit exactly and one more is refused.
  const std::size_t fits = kProfileFile.max_bytes - kEnvelopeOverhead;
  const std::string text(fits, ' ');
  ASSERT_TRUE(shared_file_write(test::writable(vault), kProfileFile.name, "org-profile", util::as_bytes(text)));
  EXPECT_EQ(std::filesystem::file_size(dir / std::string(kProfileFile.name)), kProfileFile.max_bytes);
  // Removed so that the last check can tell that neither refused write left a file behind.
  std::filesystem::remove(dir / std::string(kProfileFile.name));
  const std::string over = text + " ";
  auto r = shared_file_write(test::writable(vault), kProfileFile.name, "org-profile", util::as_bytes(over));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "error de acceso a la carpeta de la bóveda: el fichero org-profile.enc pasaría de los 16 KiB que puede "
            "ocupar y no se ha escrito");
  // The framed variant takes text with room for the head already in front, and must apply the same
  // bound as the plain one.
  std::string framed(kEnvelopeHeaderSize, '\0');
  framed += over;
  EXPECT_FALSE(shared_file_write_framed(test::writable(vault), kProfileFile.name, "org-profile", framed));
  EXPECT_FALSE(std::filesystem::exists(dir / std::string(kProfileFile.name)));
}

}  // namespace
