// The vault entry commands over a real vault folder and real folder stores:
// listing, copying a certificate of this PC into the vault and installing a
// vault certificate on another PC.
#include "commands/vault_entries.hpp"

#include <gtest/gtest.h>

#include "cert_maker.hpp"
#include "db/cert_meta.hpp"
#include "office_fixture.hpp"
#include "store/folder_store.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "x509/certificate.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

// Plays two PCs against one shared vault: `here` is the PC that copies its certificate up and
// `there` the PC that installs it. The state starts with the vault already open, so no test here
// goes through a password.
class VaultEntries : public ::testing::Test {
 protected:
  // Each PC gets a user folder and a machine folder of its own under the same temporary root. The
  // tests look into those folders by name to see what was really installed.
  VaultEntries()
      : here(store::store_backends_at(roots.path() / "a-user", roots.path() / "a-machine")),
        there(store::store_backends_at(roots.path() / "b-user", roots.path() / "b-machine")) {
    state.open = std::make_shared<vault::OpenVault>(office.vault());
  }

  static std::string fp() { return test::certificate().info.fingerprint; }
  // Imports through a second store object on the `a-user` folder, so `here` finds the certificate
  // on disk and not through anything it was handed. It returns void because ASSERT_TRUE leaves the
  // function without a value.
  void install_here() {
    store::FolderCertStore user(roots.path() / "a-user", false);
    ASSERT_TRUE(user.store_import_pfx(test::certificate().p12, "secreto"));
  }
  // Builds an entry with no certificate behind it, enough for listing and for lookups. Names come
  // from the first four characters: 64 times 'A' gives the holder "TITULAR AAAA" and the alias
  // "alias AAAA".
  static vault::VaultEntry entry(const std::string& fingerprint, std::int64_t not_after) {
    vault::VaultEntry e;
    e.fingerprint = fingerprint;
    e.snapshot.holder = "TITULAR " + fingerprint.substr(0, 4);
    e.snapshot.not_after_ts = not_after;
    e.meta.fingerprint = fingerprint;
    e.meta.alias = "alias " + fingerprint.substr(0, 4);
    e.meta.updated_at = 1'600'000'000;
    e.meta.updated_by = "otra@pc9";
    return e;
  }

  // Declared before the stores because members are initialised in this order and the constructor
  // builds both from `roots.path()`. Destruction runs backwards, so the stores go before their
  // folders.
  test::TempDir roots;
  store::StoreBackends here, there;
  Office office;
  vault::VaultState state;
};

TEST_F(VaultEntries, ListedByExpiryKeepingTheFolderOrderAmongEqualOnes) {
  auto empty = commands::vault_entries(state);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  const std::string a(64, 'A'), b(64, 'B'), c(64, 'C');
  // Written with expiries 300, 100, 300, so `b` has to move from the middle to the front: neither
  // the order of writing nor that of the fingerprints gives the expected list.
  for (const auto& e : {entry(a, 300), entry(b, 100), entry(c, 300)})
    ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), e));
  ASSERT_TRUE(vault::write_bundle_entry(test::writable(office.vault()), a, {"AA==", "x"}));  // bundles are not entries
  test::write_file(office.dir() / "certs" / "notas.txt", "x");
  // The order in which the folder yields `a` and `c` is not assumed. It is read here, and the
  // command must keep it for the two entries that tie at 300.
  auto listed = vault::list_vault_entries(office.vault());
  ASSERT_TRUE(listed);
  std::vector<std::string> equal_in_folder_order;
  for (const auto& e : *listed)
    if (e.snapshot.not_after_ts == 300) equal_in_folder_order.push_back(e.fingerprint);

  auto entries = commands::vault_entries(state);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries->at(0).fingerprint, b);
  EXPECT_EQ((std::vector<std::string>{entries->at(1).fingerprint, entries->at(2).fingerprint}), equal_in_folder_order);

  // A damaged entry costs only itself: it is listed as last read whole.
  const vault::VaultEntry before = entries->at(0);
  // Overwritten only after `b` was read whole. The list must still have three entries, with `b`
  // first and equal to `before`, so one bad file neither fails the call nor shortens the list.
  test::write_file(office.dir() / "certs" / (b + ".meta.enc"), "VQV1 no es un sobre válido del todo....");
  auto still = commands::vault_entries(state);
  ASSERT_TRUE(still) << still.error();
  ASSERT_EQ(still->size(), 3u);
  EXPECT_EQ(still->at(0), before);
}

// The closed vault is reported ahead of other problems: the certificate was not installed in
// `here`, yet the upload does not complain about that.
TEST_F(VaultEntries, NothingWithoutAnOpenVault) {
  vault::VaultState closed;
  Pc pc;
  EXPECT_EQ(commands::vault_entries(closed).error(), "la bóveda no está abierta");
  EXPECT_EQ(commands::vault_upload(pc.db(), closed, fp(), here).error(), "la bóveda no está abierta");
  EXPECT_EQ(commands::vault_install(pc.db(), closed, fp(), there).error(), "la bóveda no está abierta");
}

TEST_F(VaultEntries, UploadThenInstallOnAnotherPcWithTheVaultsMetadata) {
  install_here();
  Pc a(1'750'000'000), b(1'760'000'000);
  db::CertMeta meta;
  meta.fingerprint = fp();
  meta.alias = "Certificado de Ana";
  ASSERT_TRUE(db::cert_meta_upsert(a.at(), meta, "ana@pc1"));

  // One character longer than the installed fingerprint: the match is on the whole text, not on
  // its beginning.
  EXPECT_EQ(commands::vault_upload(a.at(), state, fp() + "0", here).error(),
            "ese certificado no está instalado en este equipo");
  // Asked for in lower case on purpose. The entry is then read back under `fp()`, so the command
  // has to bring the text to the stored form.
  auto uploaded = commands::vault_upload(a.at(), state, util::ascii_lowercase(fp()), here);
  ASSERT_TRUE(uploaded) << uploaded.error();
  auto in_vault = vault::read_meta_entry(office.vault(), fp());
  ASSERT_TRUE(in_vault) << in_vault.error().display();
  EXPECT_EQ(in_vault->meta.alias, "Certificado de Ana");

  auto installed = commands::vault_install(b.at(), state, util::ascii_lowercase(fp()), there);
  ASSERT_TRUE(installed) << installed.error();
  // The reply carries the stored form of the fingerprint, not the lower-case text that was asked
  // for.
  EXPECT_EQ(*installed, fp());
  // The key file shows that the private key came along, and that the user folder was chosen over
  // the machine one.
  EXPECT_TRUE(std::filesystem::exists(roots.path() / "b-user" / (fp() + ".key")));
  // The row is the vault's metadata as kept there: no new stamp, no new author.
  EXPECT_EQ(db::cert_meta_get(b.db(), fp()).value(), in_vault->meta);

  // Installing again replaces the certificate and replies the same fingerprint.
  auto again = commands::vault_install(b.at(), state, fp(), there);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, fp());
}

TEST_F(VaultEntries, UploadOfACertificateThatCannotBeRead) {
  // A store entry with a key whose certificate bytes are no certificate.
  const std::string der = "esto no es un certificado";
  // The name is the digest of these very bytes, so the file and its name agree and the failure
  // comes from reading the certificate data.
  const std::string garbage_fp = x509::cert_fingerprint(util::as_bytes(der));
  std::filesystem::create_directories(roots.path() / "a-user");
  test::write_file(roots.path() / "a-user" / (garbage_fp + ".der"), der);
  test::write_file(roots.path() / "a-user" / (garbage_fp + ".key"), "clave");
  Pc a;
  auto r = commands::vault_upload(a.at(), state, garbage_fp, here);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no se han podido leer los datos del certificado");
  // The refusal must come before the entry file is written, or the vault would list a certificate
  // nobody can read.
  EXPECT_FALSE(std::filesystem::exists(office.dir() / "certs" / (garbage_fp + ".meta.enc")));
}

// The cases share one database and one `there`, so each check that nothing was installed also
// covers the cases before it.
TEST_F(VaultEntries, InstallFailures) {
  Pc b;
  const std::string missing(64, 'D');
  // Asked for in lower case, but the message names the fingerprint in upper case.
  EXPECT_EQ(commands::vault_install(b.at(), state, util::ascii_lowercase(missing), there).error(),
            "no se ha encontrado el certificado " + missing + " en la bóveda");

  // Texts that are no certificate digest never become a path: the entry and
  // bundle files that such a text would name are not read, so nothing is
  // installed from them.
  for (const std::string& bad :
       std::vector<std::string>{"../../etc/x", "abc", "", std::string(63, 'A'), std::string(64, 'G')}) {
    const std::string upper = util::ascii_uppercase(bad);
    // Where the name can be a file name, a complete entry and a bundle with the right password are
    // planted. A command that read them would install the certificate and fail the check below, so
    // the error cannot be owed to absent files.
    if (vault::fingerprint_file_safe(upper)) {
      ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), entry(upper, 1)));
      ASSERT_TRUE(vault::write_bundle_entry(test::writable(office.vault()), upper,
                                            {util::base64_encode(test::certificate().p12), "secreto"}));
    }
    EXPECT_EQ(commands::vault_install(b.at(), state, bad, there).error(),
              "no se ha encontrado el certificado " + upper + " en la bóveda")
        << bad;
  }
  // Looks for the test certificate's own fingerprint, since that is what the planted bundles hold.
  EXPECT_FALSE(std::filesystem::exists(roots.path() / "b-user" / (fp() + ".der")));

  // An entry without its bundle.
  const std::string lonely(64, 'E');
  ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), entry(lonely, 1)));
  // The same text as for a missing entry: half an entry counts as not found.
  EXPECT_EQ(commands::vault_install(b.at(), state, lonely, there).error(),
            "no se ha encontrado el certificado " + lonely + " en la bóveda");

  // A bundle whose PKCS#12 text is not Base64.
  ASSERT_TRUE(vault::write_bundle_entry(test::writable(office.vault()), lonely, {"no*base64", "x"}));
  EXPECT_EQ(commands::vault_install(b.at(), state, lonely, there).error(),
            "formato de bóveda no reconocido: p12 base64");

  // A bundle whose password does not open it: the store's text; nothing installed.
  const std::string wrong(64, 'F');
  ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), entry(wrong, 1)));
  ASSERT_TRUE(vault::write_bundle_entry(test::writable(office.vault()), wrong,
                                        {util::base64_encode(test::certificate().p12), "otra contraseña"}));
  auto refused = commands::vault_install(b.at(), state, wrong, there);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(db::cert_meta_get(b.db(), fp()).value());

  // No store this PC may write.
  store::StoreBackends machine_only;
  machine_only.push_back(std::make_unique<store::FolderCertStore>(roots.path() / "b-machine", true));
  // Entry, bundle and password all fit this time, which leaves the missing user store as the only
  // reason to refuse.
  ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), entry(fp(), 1)));
  ASSERT_TRUE(vault::write_bundle_entry(test::writable(office.vault()), fp(),
                                        {util::base64_encode(test::certificate().p12), "secreto"}));
  EXPECT_EQ(commands::vault_install(b.at(), state, fp(), machine_only).error(),
            "este sistema no tiene un almacén donde instalar certificados");
}

// The bundle decodes and its password opens it, so only comparing the certificate inside with the
// fingerprint it is filed under can reveal the mismatch.
TEST_F(VaultEntries, ABundleOfAnotherCertificateIsRefusedAsDamaged) {
  const std::string claimed(64, 'C');
  ASSERT_TRUE(vault::write_meta_entry(test::writable(office.vault()), entry(claimed, 1)));
  ASSERT_TRUE(vault::write_bundle_entry(test::writable(office.vault()), claimed,
                                        {util::base64_encode(test::certificate().p12), "secreto"}));
  Pc b;
  auto installed = commands::vault_install(b.at(), state, claimed, there);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "el fichero " + claimed + ".p12.enc está dañado o ha sido manipulado");
  EXPECT_FALSE(std::filesystem::exists(roots.path() / "b-user" / (fp() + ".der")));
  // Both fingerprints are looked up, because a half-done install could leave a row under the real
  // one or under the claimed one.
  EXPECT_FALSE(db::cert_meta_get(b.db(), fp()).value());
  EXPECT_FALSE(db::cert_meta_get(b.db(), claimed).value());
}

}  // namespace
