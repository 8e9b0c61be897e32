// The updater against an update server on loopback HTTPS, with key pairs and
// signatures made at test time by the minisign tool and packages made by tar
// (or, for the hostile ones, by Python's tarfile): what is offered, what is
// refused before anything is written, the install by folder swap, and the
// step at start-up that repairs a swap cut short.
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "shell/channel.hpp"
#include "shell/plugins.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
#include "update_server.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "util/bytes.hpp"

namespace vq::updater {
namespace {

// The plugin calls of the updater go through the shell's channel.
using namespace vq::shell;

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kManifestPath = "/software/velmoranquist/latest.json";
constexpr const char* kPackagePath = "/paquetes/velmoranquist-linux-x86_64.tar.gz";

// ---- Keys, signatures and packages ------------------------------------------------

test::CommandResult run(const std::vector<std::string>& argv) {
  auto r = test::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r;
}

// A minisign key pair made by the tool, without a password.
struct KeyPair {
  test::TempDir dir;
  fs::path pub = dir / "clave.pub", sec = dir / "clave.key";

  KeyPair() { run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}); }

  // The configured form: Base64 of the public-key file.
  std::string pubkey_base64() const { return util::base64_encode(test::read_file(pub)); }

  // The .minisig text of the bytes; `legacy` signs the bytes themselves
  // ("Ed"), else their BLAKE2b-512 digest ("ED").
  std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path file = dir / "firmar.bin", sig = dir / "firmar.bin.minisig";
    test::write_file(file, bytes);
    std::vector<std::string> argv = {"minisign",    "-S", "-s",         sec.string(), "-m",
                                     file.string(), "-x", sig.string(), "-t",         trusted_comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return test::read_file(sig);
  }
};

const KeyPair& maker_key() {
  static const KeyPair* k = new KeyPair();
  return *k;
}

std::string comment_for(const std::string& version) {
  return "timestamp:1767000000\tfile:velmoranquist-" + version + "-linux-x86_64.tar.gz\tversion:" + version;
}

// An install folder as the release package lays it out: the program (here a
// script that says its version), the marker, a library with its link, and a
// file of random bytes so that the package is some hundred kilobytes.
void make_tree(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "lib");
  test::write_file(dir / "velmoranquist", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(dir / "velmoranquist", fs::perms(0755));
  test::write_file(dir / std::string(kInstallMarker), "");
  test::write_file(dir / "lib" / "libapoyo.so.1", "biblioteca " + version);
  fs::create_symlink("libapoyo.so.1", dir / "lib" / "libapoyo.so");
  test::write_file(dir / "datos.bin", std::string(util::as_text(util::random_bytes(300 * 1024))));
}

std::string tar_gz_of(const fs::path& dir) {
  const fs::path out = dir.parent_path() / (dir.filename().string() + ".tar.gz");
  run({"tar", "-C", dir.string(), "-czf", out.string(), "."});
  return test::read_file(out);
}

// Every path below the folder with what it is: the file's content, the
// link's target, or "dir".
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = test::read_file(it->path());
    }
  }
  return out;
}

std::string manifest_json(const std::string& version, const std::string& url, const std::string& minisig) {
  Json m = {{"version", version},
            {"notes", "Correcciones."},
            {"pub_date", "2026-03-01T09:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", util::base64_encode(minisig)}}}}}};
  return json::write_compact(m);
}

// ---- The office PC and the maker's server ----------------------------------------

struct Fixture {
  const mocks::TestPki& pki = mocks::test_pki();
  // Under /tmp, open to every user: the steps run as another user must reach
  // it even when the build folder lies in a home folder of mode 0700.
  test::TempDir root{test::TempDir::Reach::AnyUser};
  fs::path install = root / "opt/velmoranquist";
  fs::path ca = root / "ca.pem";  // readable by anyone (see AsOtherUser)
  mocks::UpdateServer server{pki};
  std::string package;  // what the server offers

  Fixture() {
    make_tree(install, VQ_VERSION);
    fs::copy_file(pki.ca_file, ca);
    fs::permissions(ca, fs::perms(0644));
    // Folders up to the root of the test area stay open to every user.
    for (fs::path p = install; p != root.path().parent_path(); p = p.parent_path()) {
      if (fs::is_directory(p)) fs::permissions(p, fs::perms(0755));
    }
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = server.url(kManifestPath);
    s.pubkey = maker_key().pubkey_base64();
    s.current_version = VQ_VERSION;
    s.install_dir = install;
    s.ca_file = ca.string();
    s.download_timeout = std::chrono::seconds(20);
    return s;
  }

  // Offers `version` with a package of that version's tree signed by `key`
  // with the comment.
  void offer(const std::string& version, const std::string& comment, bool legacy = false,
             const KeyPair& key = maker_key()) {
    const fs::path tree = root / ("paquete-" + version + "-" + util::random_hex(4));
    make_tree(tree, version);
    package = tar_gz_of(tree);
    offer_bytes(version, package, key.sign(package, comment, legacy));
  }
  void offer_bytes(const std::string& version, const std::string& bytes, const std::string& minisig) {
    package = bytes;
    server.serve(kManifestPath, manifest_json(version, server.url(kPackagePath), minisig), "application/json");
    server.serve(kPackagePath, bytes);
  }

  std::string program_says(const fs::path& dir) const {
    return test::run_command({(dir / "velmoranquist").string()}).out;
  }
};

std::string text_of(const UpdateError& e) { return e.display(); }

struct Recorded {
  std::mutex mutex;
  std::vector<Json> events;
  UpdateEvents sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
};

// Until the end of the scope, this thread reaches files as user "nobody"
// when the tests run as root (the file-system identity is the thread's own),
// so that a folder of mode 0555 is one it cannot write, as for any user.
struct AsOtherUser {
  bool active = false;
  AsOtherUser() {
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
      active = true;
    }
  }
  ~AsOtherUser() {
    if (active) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
  }
};

// ---- Offered versions ------------------------------------------------------------------

TEST(Updater, NewerVersionIsDownloadedVerifiedAndInstalledInBothSignatureForms) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
    Fixture f;
    f.offer("0.1.49", comment_for("0.1.49"), legacy);
    Updater updater(f.settings());
    auto handle = updater.check(std::chrono::seconds(15));
    ASSERT_TRUE(handle) << text_of(handle.error());
    ASSERT_TRUE(handle->is_object());
    EXPECT_EQ((*handle)["version"], "0.1.49");
    EXPECT_EQ((*handle)["currentVersion"], VQ_VERSION);
    EXPECT_EQ((*handle)["date"], "2026-03-01T09:00:00Z");
    EXPECT_EQ((*handle)["body"], "Correcciones.");
    EXPECT_EQ(f.server.requests_of(kPackagePath), 0u);  // nothing fetched before the install

    Recorded r;
    const auto rid = (*handle)["rid"].get<std::uint64_t>();
    auto done = updater.download_and_install(rid, r.sink());
    ASSERT_TRUE(done) << text_of(done.error());

    // Started with the size, progress adding up to it, then Finished.
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_EQ(r.events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", f.package.size()}}}}));
    EXPECT_EQ(r.events.back(), (Json{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < r.events.size(); ++i) {
      EXPECT_EQ(r.events[i]["event"], "Progress");
      sum += r.events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, f.package.size());
    EXPECT_GT(r.events.size(), 3u);  // a package of some hundred kilobytes comes in pieces

    // The new folder is in place and its program runs; the old one waits aside.
    EXPECT_EQ(f.program_says(f.install), "0.1.49\n");
    EXPECT_EQ(fs::read_symlink(f.install / "lib/libapoyo.so"), "libapoyo.so.1");
    EXPECT_EQ(test::read_file(f.install / "lib/libapoyo.so"), "biblioteca 0.1.49");
    EXPECT_EQ(fs::status(f.install / "velmoranquist").permissions(), fs::perms(0755));
    EXPECT_EQ(f.program_says(backup_folder(f.install)), VQ_VERSION "\n");
    EXPECT_FALSE(fs::exists(staged_folder(f.install)));

    // Until the restart: the same handle installs nothing more, a new check
    // asks for the restart.
    EXPECT_TRUE(updater.download_and_install(rid, r.sink()));
    EXPECT_EQ(f.server.requests_of(kPackagePath), 1u);
    auto again = updater.check(std::chrono::seconds(15));
    ASSERT_FALSE(again);
    EXPECT_EQ(text_of(again.error()), "la versión 0.1.49 ya está instalada: reinicia Velmoranquist para usarla");

    // The new program's start removes the old folder.
    EXPECT_EQ(recover_install_folder(f.install), SwapRecovery::Cleaned);
    EXPECT_FALSE(fs::exists(backup_folder(f.install)));
    EXPECT_EQ(f.program_says(f.install), "0.1.49\n");
    EXPECT_EQ(recover_install_folder(f.install), SwapRecovery::Nothing);
  }
}

TEST(Updater, SameOrOlderVersionIsNoUpdate) {
  for (const char* version : {VQ_VERSION, "0.1.47", "0.0.99"}) {
    SCOPED_TRACE(version);
    Fixture f;
    f.offer(version, comment_for(version));
    Updater updater(f.settings());
    auto handle = updater.check(std::chrono::seconds(15));
    ASSERT_TRUE(handle) << text_of(handle.error());
    EXPECT_TRUE(handle->is_null());
    EXPECT_EQ(f.server.requests_of(kPackagePath), 0u);
  }
}

// ---- Signatures -----------------------------------------------------------------------

TEST(Updater, TamperedPackageIsRefusedBeforeTheFolderIsTouched) {
  Fixture f;
  f.offer("0.1.49", comment_for("0.1.49"));
  std::string tampered = f.package;
  tampered[tampered.size() / 2] ^= 0x01;
  f.server.serve(kPackagePath, tampered);
  const auto before = listing(f.install);
  Updater updater(f.settings());
  auto handle = updater.check(std::chrono::seconds(15));
  ASSERT_TRUE(handle && handle->is_object());
  Recorded r;
  auto done = updater.download_and_install((*handle)["rid"].get<std::uint64_t>(), r.sink());
  ASSERT_FALSE(done);
  EXPECT_EQ(text_of(done.error()), "la firma de la actualización no es válida: el paquete no es el firmado");
  EXPECT_EQ(listing(f.install), before);
  EXPECT_FALSE(fs::exists(staged_folder(f.install)));
  EXPECT_FALSE(fs::exists(backup_folder(f.install)));
  // Installing without a verified download is refused too.
  auto install = updater.install((*handle)["rid"].get<std::uint64_t>());
  ASSERT_FALSE(install);
  EXPECT_EQ(text_of(install.error()), "la actualización todavía no se ha descargado");
}

// The signature line's key id, replaced by the one of `key` (a forged claim).
std::string with_key_id_of(const std::string& minisig, const KeyPair& key) {
  const auto pub = *parse_minisign_key(test::read_file(key.pub));
  std::vector<std::string> lines;
  std::istringstream in(minisig);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto raw = *util::base64_decode(lines[1]);
  std::copy(pub.key_id.begin(), pub.key_id.end(), raw.begin() + 2);
  lines[1] = util::base64_encode(raw);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string with_trusted_comment(const std::string& minisig, const std::string& comment) {
  std::vector<std::string> lines;
  std::istringstream in(minisig);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines[2] = "trusted comment: " + comment;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Updater, SignaturesThatTheConfiguredKeyDidNotMakeAreRefusedAtTheCheck) {
  const KeyPair other;
  const auto ours = *parse_minisign_key(test::read_file(maker_key().pub));
  const auto theirs = *parse_minisign_key(test::read_file(other.pub));
  struct Case {
    const char* name;
    std::function<std::string(const std::string& package)> minisig;
    std::string error;
  } cases[] = {
      {"another key", [&](const std::string& p) { return other.sign(p, comment_for("0.1.49")); },
       "la actualización está firmada con otra clave (clave " + theirs.id_text() + ", se esperaba " + ours.id_text() +
           ")"},
      {"another key claiming our key id",
       [&](const std::string& p) { return with_key_id_of(other.sign(p, comment_for("0.1.49")), maker_key()); },
       "la firma de la actualización no es válida: el comentario de confianza no es el firmado"},
      {"trusted comment changed after signing",
       [&](const std::string& p) {
         return with_trusted_comment(maker_key().sign(p, comment_for("0.1.47")), comment_for("0.1.49"));
       },
       "la firma de la actualización no es válida: el comentario de confianza no es el firmado"},
      {"not a signature", [](const std::string&) { return std::string("untrusted comment: x\nAAAA\n"); },
       "la firma de la actualización no es válida: se esperan cuatro líneas: comentario, firma, comentario de "
       "confianza y firma global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path tree = f.root / "paquete";
    make_tree(tree, "0.1.49");
    const std::string package = tar_gz_of(tree);
    f.offer_bytes("0.1.49", package, c.minisig(package));
    Updater updater(f.settings());
    auto handle = updater.check(std::chrono::seconds(15));
    ASSERT_FALSE(handle);
    EXPECT_EQ(text_of(handle.error()), c.error);
    EXPECT_EQ(f.server.requests_of(kPackagePath), 0u);
  }
}

// An old package, validly signed, must not pass for a newer one: the trusted
// comment has to name exactly the version the manifest offers.
TEST(Updater, TrustedCommentMustNameTheOfferedVersion) {
  struct Case {
    std::string comment, error;
  } cases[] = {
      {"timestamp:1767000000\tfile:velmoranquist-linux-x86_64.tar.gz",
       "la firma de la actualización no nombra la versión que ofrece el servidor (0.1.49)"},
      {comment_for("0.1.47"), "la firma de la actualización es de otra versión: firmada la 0.1.47, ofrecida la 0.1.49"},
      {"version:0.1.490", "la firma de la actualización es de otra versión: firmada la 0.1.490, ofrecida la 0.1.49"},
      {"version:0.1.49 version:0.1.50",
       "la firma de la actualización no es válida: el comentario de confianza nombra varias versiones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    Fixture f;
    f.offer("0.1.49", c.comment);
    Updater updater(f.settings());
    auto handle = updater.check(std::chrono::seconds(15));
    ASSERT_FALSE(handle);
    EXPECT_EQ(text_of(handle.error()), c.error);
    EXPECT_EQ(f.server.requests_of(kPackagePath), 0u);
  }
  // The same comment with blanks instead of tabs names the version as well.
  Fixture f;
  f.offer("0.1.49", "timestamp:1767000000 version:0.1.49");
  Updater updater(f.settings());
  auto handle = updater.check(std::chrono::seconds(15));
  ASSERT_TRUE(handle) << text_of(handle.error());
  EXPECT_EQ((*handle)["version"], "0.1.49");
}

// ---- Addresses and time-outs -------------------------------------------------------------

TEST(Updater, AddressesThatAreNotHttpsAreRefused) {
  Fixture f;
  f.offer("0.1.49", comment_for("0.1.49"));
  mocks::UpdateServer plain(f.pki, true);
  plain.serve(kManifestPath, manifest_json("0.1.49", f.server.url(kPackagePath), "x"), "application/json");

  {  // The manifest's own address.
    UpdaterSettings s = f.settings();
    s.endpoint = plain.url(kManifestPath);
    auto handle = Updater(s).check(std::chrono::seconds(15));
    ASSERT_FALSE(handle);
    EXPECT_EQ(text_of(handle.error()),
              "las actualizaciones solo se descargan de direcciones https, no de " + s.endpoint);
    EXPECT_TRUE(plain.requests().empty());
  }
  {  // A package address in the manifest.
    const std::string http_package = plain.url(kPackagePath);
    f.server.serve(kManifestPath,
                   manifest_json("0.1.49", http_package, maker_key().sign(f.package, comment_for("0.1.49"))),
                   "application/json");
    auto handle = Updater(f.settings()).check(std::chrono::seconds(15));
    ASSERT_FALSE(handle);
    EXPECT_EQ(text_of(handle.error()),
              "las actualizaciones solo se descargan de direcciones https, no de " + http_package);
    EXPECT_TRUE(plain.requests().empty());
  }
  {  // A redirect from https to http is not followed.
    f.server.redirect(kManifestPath, plain.url(kManifestPath));
    auto handle = Updater(f.settings()).check(std::chrono::seconds(15));
    ASSERT_FALSE(handle);
    EXPECT_TRUE(text_of(handle.error()).starts_with("no se ha podido consultar el servidor de actualizaciones: "))
        << text_of(handle.error());
    EXPECT_TRUE(plain.requests().empty());
  }
}

TEST(Updater, RedirectsAreFollowedOnlyOnTheSameServer) {
  Fixture f;
  f.offer("0.1.49", comment_for("0.1.49"));
  mocks::UpdateServer other(f.pki);
  other.serve(kManifestPath, manifest_json("0.1.49", other.url(kPackagePath), "x"), "application/json");

  {  // To another server: refused, naming where it pointed; nothing is asked there.
    f.server.redirect(kManifestPath, other.url(kManifestPath));
    auto handle = Updater(f.settings()).check(std::chrono::seconds(15));
    ASSERT_FALSE(handle);
    EXPECT_EQ(text_of(handle.error()),
              "no se ha podido consultar el servidor de actualizaciones: redirección rechazada: el servidor redirige "
              "a otro servidor (" +
                  other.url(kManifestPath) + ")");
    EXPECT_TRUE(other.requests().empty());
  }
  {  // On the same server, the manifest and the package are still reached.
    const std::string moved = "/movido/latest.json";
    f.server.serve(
        moved,
        manifest_json("0.1.49", f.server.url("/paquete-movido"), maker_key().sign(f.package, comment_for("0.1.49"))),
        "application/json");
    f.server.redirect(kManifestPath, moved);
    f.server.redirect("/paquete-movido", f.server.url(kPackagePath));
    Updater updater(f.settings());
    auto found = updater.check(std::chrono::seconds(15));
    ASSERT_TRUE(found && found->is_object()) << (found ? found->dump() : text_of(found.error()));
    Recorded r;
    ASSERT_TRUE(updater.download_and_install((*found)["rid"].get<std::uint64_t>(), r.sink()));
    EXPECT_EQ(f.server.requests_of(kPackagePath), 1u);
  }
}

TEST(Updater, StalledServerEndsTheCheckAtTheGivenTimeOut) {
  // The server would keep the check waiting past its 15 s; the call's own
  // time-out ends it (a short one here, so that the test is quick).
  Fixture f;
  f.server.stall(kManifestPath);
  auto handle = Updater(f.settings()).check(std::chrono::milliseconds(700));
  ASSERT_FALSE(handle);
  EXPECT_EQ(text_of(handle.error()),
            "no se ha podido consultar el servidor de actualizaciones: se ha agotado el tiempo de espera");

  // A package that stops coming ends the download the same way, and the
  // folder is as it was.
  f.offer("0.1.49", comment_for("0.1.49"));
  f.server.stall(kPackagePath);
  UpdaterSettings s = f.settings();
  s.download_timeout = std::chrono::milliseconds(700);
  Updater updater(s);
  auto found = updater.check(std::chrono::seconds(15));
  ASSERT_TRUE(found && found->is_object());
  const auto before = listing(f.install);
  Recorded r;
  auto done = updater.download_and_install((*found)["rid"].get<std::uint64_t>(), r.sink());
  ASSERT_FALSE(done);
  EXPECT_EQ(text_of(done.error()),
            "no se ha podido consultar el servidor de actualizaciones: se ha agotado el tiempo de espera");
  EXPECT_EQ(listing(f.install), before);
  EXPECT_FALSE(fs::exists(staged_folder(f.install)));
}

// ---- The install folder ----------------------------------------------------------------------

TEST(Updater, FolderThatCannotBeWrittenPointsToThePackageManager) {
  const auto expected_text = [](const fs::path& dir) {
    return "Velmoranquist no puede actualizarse desde el programa porque su carpeta de instalación (" + dir.string() +
           ") no admite cambios: es una instalación del sistema. Actualízalo con el gestor de paquetes del sistema.";
  };
  {  // Installed by the system: no marker, though the folder could be written.
    Fixture f;
    fs::remove(f.install / std::string(kInstallMarker));
    f.offer("0.1.49", comment_for("0.1.49"));
    auto handle = Updater(f.settings()).check(std::chrono::seconds(15));
    ASSERT_FALSE(handle);
    EXPECT_EQ(text_of(handle.error()), expected_text(f.install));
  }
  {  // A folder of the program that this user cannot write.
    Fixture f;
    f.offer("0.1.49", comment_for("0.1.49"));
    Updater updater(f.settings());
    auto handle = updater.check(std::chrono::seconds(15));  // while it still can
    ASSERT_TRUE(handle && handle->is_object());
    const auto before = listing(f.install);
    fs::permissions(f.install, fs::perms(0555));
    fs::permissions(f.install.parent_path(), fs::perms(0555));
    {
      AsOtherUser other;
      auto again = updater.check(std::chrono::seconds(15));
      ASSERT_FALSE(again);
      EXPECT_EQ(text_of(again.error()), expected_text(f.install));
      Recorded r;
      auto done = updater.download_and_install((*handle)["rid"].get<std::uint64_t>(), r.sink());
      ASSERT_FALSE(done);
      EXPECT_EQ(text_of(done.error()), expected_text(f.install));
      EXPECT_TRUE(r.events.empty());
    }
    fs::permissions(f.install.parent_path(), fs::perms(0755));
    fs::permissions(f.install, fs::perms(0755));
    EXPECT_EQ(f.server.requests_of(kPackagePath), 0u);  // nothing was downloaded
    EXPECT_EQ(listing(f.install), before);
  }
}

TEST(Updater, SwapCutShortBetweenTheRenamesLeavesTheOldProgramStarting) {
  // Both ways the program can start then: from the old folder (the install
  // folder is missing), or by the install folder's name.
  for (const bool from_old_folder : {true, false}) {
    SCOPED_TRACE(from_old_folder ? "started from D.anterior" : "started as D");
    Fixture f;
    f.offer("0.1.49", comment_for("0.1.49"));
    UpdaterSettings s = f.settings();
    s.hooks.between_renames = [] { return false; };  // the process ends here
    Updater updater(s);
    auto handle = updater.check(std::chrono::seconds(15));
    ASSERT_TRUE(handle && handle->is_object());
    const auto before = listing(f.install);
    auto done = updater.download_and_install((*handle)["rid"].get<std::uint64_t>(), {});
    ASSERT_FALSE(done);
    EXPECT_EQ(text_of(done.error()),
              "no se ha podido instalar la actualización: interrumpida entre los dos cambios de nombre");
    // The state a power cut would leave: no install folder, both others.
    ASSERT_FALSE(fs::exists(f.install));
    ASSERT_EQ(listing(backup_folder(f.install)), before);
    ASSERT_EQ(f.program_says(staged_folder(f.install)), "0.1.49\n");

    const fs::path program_folder = from_old_folder ? backup_folder(f.install) : f.install;
    EXPECT_EQ(recover_install_folder(program_folder), SwapRecovery::RolledBack);
    EXPECT_EQ(listing(f.install), before);
    EXPECT_EQ(f.program_says(f.install), VQ_VERSION "\n");
    EXPECT_FALSE(fs::exists(backup_folder(f.install)));
    EXPECT_FALSE(fs::exists(staged_folder(f.install)));
    EXPECT_EQ(recover_install_folder(f.install), SwapRecovery::Nothing);
  }
}

TEST(Updater, StartUpLeavesFoldersThatAreNotTheProgramsAlone) {
  Fixture f;
  // Look-alike names without the marker are somebody else's.
  fs::create_directories(staged_folder(f.install));
  test::write_file(staged_folder(f.install) / "notas.txt", "mías");
  fs::create_directories(backup_folder(f.install));
  EXPECT_EQ(recover_install_folder(f.install), SwapRecovery::Nothing);
  EXPECT_TRUE(fs::exists(staged_folder(f.install) / "notas.txt"));
  EXPECT_TRUE(fs::exists(backup_folder(f.install)));
  // ... and an install does not replace them.
  f.offer("0.1.49", comment_for("0.1.49"));
  Updater updater(f.settings());
  auto handle = updater.check(std::chrono::seconds(15));
  ASSERT_TRUE(handle && handle->is_object());
  auto done = updater.download_and_install((*handle)["rid"].get<std::uint64_t>(), {});
  ASSERT_FALSE(done);
  EXPECT_EQ(text_of(done.error()), "no se ha podido instalar la actualización: ya existe " +
                                       staged_folder(fs::canonical(f.install)).string() +
                                       " y no es una carpeta de Velmoranquist");
  EXPECT_EQ(f.program_says(f.install), VQ_VERSION "\n");
}

// ---- Package content --------------------------------------------------------------------------

// A signed package made by Python's tarfile with one hostile entry besides
// the program.
std::string hostile_package(const fs::path& out, const std::string& kind, const fs::path& outside) {
  static const char kScript[] = R"PY(
import io, sys, tarfile
out, kind, outside = sys.argv[1], sys.argv[2], sys.argv[3]
mode = 'w' if kind == 'plain-tar' else 'w:gz'
with tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as t:
    def entry(name, data=b'', mode=0o644, type=tarfile.REGTYPE, link=''):
        ti = tarfile.TarInfo(name)
        ti.type, ti.mode, ti.linkname = type, mode, link
        ti.size = len(data) if type == tarfile.REGTYPE else 0
        t.addfile(ti, io.BytesIO(data) if type == tarfile.REGTYPE else None)
    if kind != 'no-program':
        entry('./velmoranquist', b'#!/bin/sh\necho 0.1.49\n', 0o755)
    entry('./.velmoranquist-instalacion')
    if kind == 'absolute': entry(outside, b'fuera')
    if kind == 'dotdot': entry('../fuera', b'fuera')
    if kind == 'dotdot-inside': entry('lib/../../fuera', b'fuera')
    if kind == 'symlink-absolute': entry('enlace', type=tarfile.SYMTYPE, link=outside)
    if kind == 'symlink-dotdot': entry('lib/enlace', type=tarfile.SYMTYPE, link='../../fuera')
    if kind == 'symlink-then-write':
        entry('sub', type=tarfile.SYMTYPE, link='.')
        entry('sub/../fuera', b'fuera')
    if kind == 'hardlink-outside': entry('duro', type=tarfile.LNKTYPE, link=outside)
    if kind == 'hardlink-dotdot': entry('duro', type=tarfile.LNKTYPE, link='../fuera')
    if kind == 'device': entry('disp', type=tarfile.CHRTYPE)
    if kind == 'fifo': entry('tubo', type=tarfile.FIFOTYPE)
    if kind == 'program-is-link': entry('./velmoranquist', type=tarfile.SYMTYPE, link='.velmoranquist-instalacion')
)PY";
  run({"/usr/bin/python3", "-c", kScript, out.string(), kind, outside.string()});
  return test::read_file(out);
}

TEST(Updater, PackagesThatReachOutOfTheirFolderAreRefused) {
  struct Case {
    std::string kind, error;
  };
  Fixture f;
  const fs::path outside = f.root / "fuera-absoluta";
  const std::vector<Case> cases = {
      {"absolute", "el paquete de actualización no es válido: ruta absoluta en el paquete: " + outside.string()},
      {"dotdot", "el paquete de actualización no es válido: ruta con «..» en el paquete: ../fuera"},
      {"dotdot-inside", "el paquete de actualización no es válido: ruta con «..» en el paquete: lib/../../fuera"},
      {"symlink-absolute",
       "el paquete de actualización no es válido: enlace que sale del paquete: enlace -> " + outside.string()},
      {"symlink-dotdot",
       "el paquete de actualización no es válido: enlace que sale del paquete: lib/enlace -> ../../fuera"},
      {"symlink-then-write", "el paquete de actualización no es válido: ruta con «..» en el paquete: sub/../fuera"},
      {"hardlink-outside",
       "el paquete de actualización no es válido: ruta absoluta en el paquete: " + outside.string()},
      {"hardlink-dotdot", "el paquete de actualización no es válido: ruta con «..» en el paquete: ../fuera"},
      {"device", "el paquete de actualización no es válido: tipo de entrada no admitido: disp"},
      {"fifo", "el paquete de actualización no es válido: tipo de entrada no admitido: tubo"},
      {"no-program", "el paquete de actualización no es válido: no contiene el programa velmoranquist"},
      {"program-is-link", "el paquete de actualización no es válido: no contiene el programa velmoranquist"},
      {"plain-tar", "el paquete de actualización no es válido: el archivo no está comprimido con gzip"},
  };
  const auto before = listing(f.install);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string package = hostile_package(f.root / (c.kind + ".tar.gz"), c.kind, outside);
    f.offer_bytes("0.1.49", package, maker_key().sign(package, comment_for("0.1.49")));
    Updater updater(f.settings());
    auto handle = updater.check(std::chrono::seconds(15));
    ASSERT_TRUE(handle && handle->is_object());
    auto done = updater.download_and_install((*handle)["rid"].get<std::uint64_t>(), {});
    ASSERT_FALSE(done);
    EXPECT_EQ(text_of(done.error()), c.error);
    EXPECT_EQ(listing(f.install), before);
    EXPECT_FALSE(fs::exists(staged_folder(f.install)));
    EXPECT_FALSE(fs::exists(backup_folder(f.install)));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(f.root / "opt/fuera"));
    EXPECT_FALSE(fs::exists(f.root / "fuera"));
  }
  // Bytes that are no archive at all.
  const std::string junk = "esto no es un paquete";
  f.offer_bytes("0.1.49", junk, maker_key().sign(junk, comment_for("0.1.49")));
  Updater updater(f.settings());
  auto handle = updater.check(std::chrono::seconds(15));
  ASSERT_TRUE(handle && handle->is_object());
  auto done = updater.download_and_install((*handle)["rid"].get<std::uint64_t>(), {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(text_of(done.error()).starts_with("el paquete de actualización no es válido: no es un archivo .tar.gz"))
      << text_of(done.error());
  EXPECT_EQ(listing(f.install), before);
}

// ---- Through the command channel ---------------------------------------------------------------

struct ChannelWindow : WindowHost {
  std::mutex mutex;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, Json>> messages;
  void write_clipboard(const std::string&) override {}
  void save_window_state() override {}
  void restore_window_state() override {}
  void exit(int) override {}
  void channel_message(std::uint64_t channel, std::uint64_t index, const std::string& text) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(channel, index, *json::parse_strict(text));
  }
};

struct NoDialogs : DialogLayer {
  void message(const MessageRequest&, std::move_only_function<void(std::size_t)> done) override { done(0); }
  void pick(const FileRequest&, std::move_only_function<void(std::vector<std::string>)> done) override { done({}); }
};

struct Page {
  std::shared_ptr<ChannelWindow> window = std::make_shared<ChannelWindow>();
  Plugins plugins;
  CommandChannel channel;

  explicit Page(std::shared_ptr<Updater> updater)
      : plugins(std::make_shared<NoDialogs>(), window, PluginSettings{{}, {}, std::move(updater)}),
        channel(std::make_shared<util::AppHandle>(), "key",
                [this](commands::CommandCall& c) { return plugins.handle(c); }) {}

  Json invoke(const std::string& name, Json args = Json::object()) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    channel.handle_call(name, std::move(args), Caller{},
                        commands::Reply([done](commands::ReplyValue v) { done->set_value(reply_envelope(v)); }));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no reply";
    return *json::parse_strict(answer.get());
  }
};

TEST(Updater, ThePagesCallsThroughTheChannel) {
  Fixture f;
  f.offer("0.1.49", comment_for("0.1.49"));
  Page page(std::make_shared<Updater>(f.settings()));

  const Json found = page.invoke("plugin:updater|check", {{"timeout", 15000}});
  ASSERT_EQ(found["ok"], true) << found;
  const Json handle = found["value"];
  EXPECT_EQ(handle["version"], "0.1.49");
  const std::uint64_t rid = handle["rid"].get<std::uint64_t>();

  EXPECT_EQ(page.invoke("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", "canal"}}),
            (Json{{"ok", false},
                  {"error", "invalid args `onEvent` for command `download_and_install`: canal no válido: canal"}}));
  EXPECT_EQ(page.invoke("plugin:updater|install", {{"rid", rid}}),
            (Json{{"ok", false}, {"error", "la actualización todavía no se ha descargado"}}));
  EXPECT_EQ(page.invoke("plugin:updater|download_and_install", {{"rid", rid + 7}, {"onEvent", "__CHANNEL__:3"}}),
            (Json{{"ok", false},
                  {"error", "la actualización " + std::to_string(rid + 7) +
                                " ya no está disponible: vuelve a buscar actualizaciones"}}));

  EXPECT_EQ(page.invoke("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:3"}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(f.program_says(f.install), "0.1.49\n");
  {
    std::lock_guard lock(page.window->mutex);
    const auto& m = page.window->messages;
    ASSERT_GE(m.size(), 3u);
    for (std::size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(std::get<0>(m[i]), 3u);
      EXPECT_EQ(std::get<1>(m[i]), i);  // numbered in the order sent
    }
    EXPECT_EQ(std::get<2>(m.front())["event"], "Started");
    EXPECT_EQ(std::get<2>(m.back())["event"], "Finished");
  }

  EXPECT_EQ(page.invoke("plugin:resources|close", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(page.invoke("plugin:resources|close", {{"rid", rid}}),
            (Json{{"ok", false}, {"error", "el recurso " + std::to_string(rid) + " no existe"}}));

  // A stalled server and the time-out the page passes.
  Fixture stalled;
  stalled.server.stall(kManifestPath);
  Page waiting(std::make_shared<Updater>(stalled.settings()));
  EXPECT_EQ(waiting.invoke("plugin:updater|check", {{"timeout", 700}}),
            (Json{{"ok", false},
                  {"error",
                   "no se ha podido consultar el servidor de actualizaciones: se ha agotado el tiempo de "
                   "espera"}}));

  // A build without an update address.
  Page none(nullptr);
  EXPECT_EQ(
      none.invoke("plugin:updater|check", {{"timeout", 15000}}),
      (Json{{"ok", false}, {"error", "las actualizaciones automáticas no están disponibles en esta instalación"}}));
  UpdaterSettings unset = f.settings();
  unset.endpoint.clear();
  Page unconfigured(std::make_shared<Updater>(unset));
  EXPECT_EQ(
      unconfigured.invoke("plugin:updater|check", {{"timeout", 15000}}),
      (Json{{"ok", false}, {"error", "las actualizaciones automáticas no están disponibles en esta instalación"}}));
}

}  // namespace
}  // namespace vq::updater
