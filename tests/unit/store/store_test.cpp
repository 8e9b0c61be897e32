/*
 * Tests a certificate store kept as files in a folder, from its error texts up to the helpers that
 * walk several stores. Certificates are found by the fingerprint of their content, while the key
 * and the ".archived" and ".nonexportable" markers lie beside them under names built from that
 * fingerprint. Many tests install a PKCS#12 fixture, change the folder through the store or by
 * hand, and read the result back with a listing. Earlier calls matter: the first listing sweeps
 * leftovers and later ones reuse what they remember of unchanged files, so the order and timing of
 * steps are part of several tests.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cert_maker.hpp"
#include "scratch_home.hpp"
#include "store/folder_files.hpp"
#include "store/folder_store.hpp"
#include "store_fixture.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "x509/certificate.hpp"
#include "x509/openssl_init.hpp"

using namespace vq::store;
using namespace vq::test;
using vq::util::Bytes;
namespace fs = std::filesystem;

namespace {

// The "ñ" lies outside ASCII, so opening the fixtures also depends on how the password is encoded
// for PKCS#12.
const std::string kPassword = "contraseña 1";

// A path that cannot be read gives 0, since the struct starts zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Success turns into "ok", so one string comparison covers both outcomes and a failing test prints
// the store's own message.
std::string text_of(const StoreResult<std::string>& r) { return r ? "ok" : r.error().display(); }
template <class T>
std::string error_text(const StoreResult<T>& r) {
  return r ? "ok" : r.error().display();
}

// Verifies an RSA signature over SHA-512 with the openssl tool.
void expect_openssl_verifies(const fs::path& dir, const std::string& data, const Bytes& signature) {
  // The openssl tool works on files, so the data, the signature and the public key are all written
  // into dir, which must already exist.
  write_file(dir / "data.bin", data);
  write_file(dir / "sig.bin", std::string(signature.begin(), signature.end()));
  // The public key comes from the fixture certificate, not from the store, so a signature made
  // with any other key is rejected.
  const auto pub =
      run_command({"openssl", "x509", "-in", fixture_path("rsa-persona.pem").string(), "-pubkey", "-noout"});
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but
  // carries on.
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  write_file(dir / "pub.pem", pub.out);
  const auto r = run_command({"openssl", "dgst", "-sha512", "-verify", (dir / "pub.pem").string(), "-signature",
                              (dir / "sig.bin").string(), (dir / "data.bin").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
}

TEST(StoreErrors, CodesToTexts) {
  // The trailing line break of the system text is cut and the code is padded to eight digits;
  // without a text, the code stands alone. hex_error_text below does not pad, so 5 becomes "0x5".
  EXPECT_EQ(os_error_text(0x80070005, "Acceso denegado.\r\n"), "Acceso denegado. (0x80070005)");
  EXPECT_EQ(os_error_text(0x5, ""), "0x00000005");
  EXPECT_EQ(hex_error_text(0x8009000B), "0x8009000b");
  EXPECT_EQ(hex_error_text(5), "0x5");
  EXPECT_EQ(hresult_from_last_error(5), 0x80070005u);
  // Only the low 16 bits survive under the 0x8007 prefix: 0x12345 becomes 0x80072345. Zero stays
  // success, and a value with the top bit set already is an HRESULT and passes unchanged.
  EXPECT_EQ(hresult_from_last_error(0x12345), 0x80072345u);
  EXPECT_EQ(hresult_from_last_error(0), 0u);
  EXPECT_EQ(hresult_from_last_error(static_cast<std::int32_t>(0x8009000B)), 0x8009000Bu);

  struct Case {
    StoreError error;
    std::string text;
  };
  // Some codes replace the system text: a wrong password and bad data share one message without
  // the "x" passed in, and both refusals to sign read as a cancelled use of the key. Other codes
  // keep the system text with the code after it. A long fingerprint is clipped, so 100 characters
  // come out as 80 and an ellipsis.
  const std::vector<Case> cases = {
      {store_export_error(kNteBadKeyState),
       "la clave privada de este certificado no es exportable, así que no se puede guardar en la bóveda. Reinstala "
       "el certificado marcando la clave como exportable."},
      {store_export_error(0x80090016), "exportar el certificado: error del sistema 0x80090016"},
      {store_import_error(kHrInvalidPassword, "x"), "el fichero PKCS#12 o su contraseña no son válidos"},
      {store_import_error(kNteBadData, "x"), "el fichero PKCS#12 o su contraseña no son válidos"},
      {store_import_error(0x80092002, "Error de codificación"),
       "leer el PKCS#12: error del sistema Error de codificación (0x80092002)"},
      {store_sign_error(kNtePerm, ""), "se ha cancelado el uso de la clave privada (PIN o permiso)"},
      {store_sign_error(kScardCancelledByUser, ""), "se ha cancelado el uso de la clave privada (PIN o permiso)"},
      {store_sign_error(0x80090027, "Parámetro incorrecto."),
       "firmar con la clave privada: error del sistema Parámetro incorrecto. (0x80090027)"},
      {StoreError::not_found("abc"), "no se ha encontrado ningún certificado con huella abc"},
      {StoreError::not_found(std::string(100, 'F')),
       "no se ha encontrado ningún certificado con huella " + std::string(80, 'F') + "\u2026"},
      {StoreError::system("abrir el almacén de certificados", "x (0x00000002)"),
       "abrir el almacén de certificados: error del sistema x (0x00000002)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);

  // The bound is written by hand: a source numbered 4 would not be tried until it is raised.
  for (int i = 0; i <= 3; ++i) {
    const auto s = static_cast<CertSource>(i);
    EXPECT_EQ(cert_source_from_name(cert_source_name(s)), s);
  }
  EXPECT_EQ(cert_source_name(CertSource::WindowsUser), "windows-user");
  EXPECT_EQ(cert_source_name(CertSource::WindowsMachine), "windows-machine");
  EXPECT_EQ(cert_source_from_name("Vault"), std::nullopt);
}

TEST(FolderStore, DefaultFoldersFollowTheEnvironment) {
  const fs::path name = "es.marlowquendisvar.velmoranquist.certstore";
  struct Case {
    const char* home;
    const char* data_home;
    const char* data_dirs;
    fs::path user;
    fs::path machine;
  };
  // Relative entries are ignored, as the XDG rules ask: "relativo" falls back to .local/share
  // under HOME, and "relativo:/sys/b" gives /sys/b. Of several absolute system folders the first
  // one counts. With no HOME the user store lands under the current folder, and an empty
  // XDG_DATA_DIRS behaves like an unset one.
  const std::vector<Case> cases = {
      {"/h", "/h/datos", "/sys/a:/sys/b", "/h/datos" / name, "/sys/a" / name},
      {"/h", nullptr, nullptr, "/h/.local/share" / name, "/usr/local/share" / name},
      {"/h", "relativo", "relativo:/sys/b", "/h/.local/share" / name, "/sys/b" / name},
      {nullptr, nullptr, "", "." / name, "/usr/local/share" / name},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_DATA_DIRS", c.data_dirs);
    const auto backends = store_backends();
    ASSERT_EQ(backends.size(), 2u);
    // A cast to a reference throws if the backend is of another type, so the test fails here and
    // never reads through a null pointer. The size check above guards the two indexes.
    const auto& user = dynamic_cast<const FolderCertStore&>(*backends[0]);
    const auto& machine = dynamic_cast<const FolderCertStore&>(*backends[1]);
    EXPECT_EQ(user.root(), c.user);
    EXPECT_EQ(machine.root(), c.machine);
    EXPECT_EQ(user.store_source(), CertSource::WindowsUser);
    EXPECT_TRUE(user.store_writable());
    EXPECT_EQ(machine.store_source(), CertSource::WindowsMachine);
    EXPECT_FALSE(machine.store_writable());
  }
}

TEST(FolderStore, ImportListSignExportReimportDelete) {
  TempDir dir;
  // The flag is false for a user store, which accepts changes, and true for a machine store, which
  // refuses them.
  FolderCertStore user(dir / "user" / "store", false);
  const std::string fp = fixture_fingerprint("rsa-persona.der");

  EXPECT_TRUE(user.store_enumerate().value().empty());  // no folder yet: an empty store
  ASSERT_EQ(text_of(user.store_import_pfx(fixture_bytes("modern.p12"), kPassword)), "ok");
  EXPECT_EQ(user.store_import_pfx(fixture_bytes("modern.p12"), kPassword).value(), fp);  // replacing is fine
  EXPECT_EQ(mode_of(user.root()), 0700u);
  EXPECT_EQ(mode_of(user.root() / (fp + ".key")), 0600u);

  const auto listed = user.store_enumerate().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].fingerprint, fp);
  EXPECT_EQ(listed[0].display_name, "RUIZ LOPEZ ANA - 87654321X");
  EXPECT_EQ(listed[0].der_base64, vq::util::base64_encode(fixture_bytes("rsa-persona.der")));
  EXPECT_TRUE(listed[0].has_private_key);
  EXPECT_TRUE(listed[0].active);
  EXPECT_TRUE(listed[0].writable);
  EXPECT_EQ(listed[0].source, CertSource::WindowsUser);

  const std::string data = "<ds:SignedInfo>firmado</ds:SignedInfo>";
  // The store receives the data itself and not a digest: the openssl check below runs SHA-512 over
  // the same text, so the hashing happens inside this call.
  const auto sig = user.store_sign_hash(fp, vq::util::as_bytes(data));
  ASSERT_TRUE(sig.has_value()) << sig.error().display();
  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
  EXPECT_EQ(sig->size(), 256u);
  expect_openssl_verifies(dir.path(), data, *sig);

  const auto exported = user.store_export_pfx(fp, "otra clave");
  ASSERT_TRUE(exported.has_value()) << exported.error().display();
  // The export holds certificate and key, as the openssl tool reads it.
  write_file(dir / "export.p12", std::string(exported->begin(), exported->end()));
  // With -nodes the tool prints the key unencrypted, which gives the plain "BEGIN PRIVATE KEY"
  // header looked for below.
  const auto dump =
      run_command({"openssl", "pkcs12", "-in", (dir / "export.p12").string(), "-passin", "pass:otra clave", "-nodes"});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(dump.out.find("BEGIN CERTIFICATE"), std::string::npos);

  FolderCertStore other(dir / "other", false);
  // The export is protected by the password given at export, so the one used for the first import
  // no longer opens it.
  EXPECT_EQ(error_text(other.store_import_pfx(*exported, kPassword)),
            "el fichero PKCS#12 o su contraseña no son válidos");
  EXPECT_EQ(other.store_import_pfx(*exported, "otra clave").value(), fp);
  const auto sig2 = other.store_sign_hash(fp, vq::util::as_bytes(data));
  ASSERT_TRUE(sig2.has_value());
  // The PKCS#1 v1.5 padding that "openssl dgst" verifies by default has no random part, so the
  // same key and data give the same bytes.
  EXPECT_EQ(*sig2, *sig);  // the same key came through

  ASSERT_TRUE(user.store_delete(fp).has_value());
  EXPECT_TRUE(user.store_enumerate().value().empty());
  EXPECT_FALSE(fs::exists(user.root() / (fp + ".key")));
  // Deleting twice is an error, unlike importing twice: the second call reports that the
  // certificate is not there.
  EXPECT_TRUE(user.store_delete(fp).error().is_not_found());
  EXPECT_TRUE(user.store_sign_hash(fp, vq::util::as_bytes(data)).error().is_not_found());
}

TEST(FolderStore, Pkcs12Variants) {
  // OpenSSL keeps old PKCS#12 ciphers such as RC2-40 in its legacy provider, which it does not
  // load by default. Checking first makes a missing provider plain before single files start to
  // fail.
  ASSERT_TRUE(vq::x509::openssl_legacy_loaded());
  const std::string fp = fixture_fingerprint("rsa-persona.der");
  const std::string ca_fp = fixture_fingerprint("ca-fnmt.der");
  struct Case {
    const char* file;
    std::string password;
    std::string result;                                // fingerprint or error text
    std::vector<std::pair<std::string, bool>> listed;  // fingerprint, has key
  };
  const Bytes modern = fixture_bytes("modern.p12");
  // The result and the listing are checked apart because they can disagree: certs-only.p12 returns
  // an error for the missing key, yet its CA certificate is installed. With a chain, the returned
  // fingerprint is that of the certificate that has the key. The wrong password "Contraseña 1"
  // differs from the right one only in its capital letter.
  const std::vector<Case> cases = {
      {"legacy.p12", kPassword, fp, {{fp, true}}},
      {"chain-empty-pass.p12", "", fp, {{fp, true}, {ca_fp, false}}},
      {"certs-only.p12", "clave", "el PKCS#12 no contiene ninguna clave privada", {{ca_fp, false}}},
      {"modern.p12", "Contraseña 1", "el fichero PKCS#12 o su contraseña no son válidos", {}},
      {"modern.p12", "", "el fichero PKCS#12 o su contraseña no son válidos", {}},
      {"rsa-persona.der", "", "el fichero PKCS#12 o su contraseña no son válidos", {}},
      // Without a MAC the decryption decides; contents not encrypted at all
      // open with any password.
      {"nomac.p12", kPassword, fp, {{fp, true}}},
      {"nomac.p12", "Contraseña 1", "el fichero PKCS#12 o su contraseña no son válidos", {}},
      {"nomac.p12", "", "el fichero PKCS#12 o su contraseña no son válidos", {}},
      {"nomac-empty-pass.p12", "", fp, {{fp, true}}},
      {"nomac-empty-pass.p12", kPassword, "el fichero PKCS#12 o su contraseña no son válidos", {}},
      {"nomac-plain.p12", kPassword, fp, {{fp, true}}},
      {"nomac-plain.p12", "", fp, {{fp, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.password);
    TempDir dir;
    FolderCertStore user(dir / "s", false);
    const auto r = user.store_import_pfx(fixture_bytes(c.file), c.password);
    EXPECT_EQ(r ? *r : r.error().display(), c.result);
    std::vector<std::pair<std::string, bool>> listed;
    const auto entries = user.store_enumerate().value();
    for (const auto& e : entries) listed.emplace_back(e.fingerprint, e.has_private_key);
    // Both sides are sorted, so this test does not depend on the order of the listing.
    std::sort(listed.begin(), listed.end());
    auto expected = c.listed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
  }
  // Damaged files: cut short, or one byte of the encrypted content changed.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, modern.size() / 2, modern.size() - 1}) {
    TempDir dir;
    FolderCertStore user(dir / "s", false);
    // Keeps the first "cut" bytes, from an empty input at 0 to a file that lacks only its last
    // byte. Whatever the length, the import must leave nothing in the store.
    const Bytes part(modern.begin(), modern.begin() + static_cast<long>(cut));
    EXPECT_EQ(error_text(user.store_import_pfx(part, kPassword)), "el fichero PKCS#12 o su contraseña no son válidos")
        << cut;
    EXPECT_TRUE(user.store_enumerate().value().empty());
  }
  Bytes flipped = modern;
  // The xor changes a single bit and keeps the size, so a check of the length alone would not
  // notice it.
  flipped[flipped.size() / 2] ^= 0x01;
  TempDir dir;
  FolderCertStore user(dir / "s", false);
  EXPECT_EQ(error_text(user.store_import_pfx(flipped, kPassword)), "el fichero PKCS#12 o su contraseña no son válidos");
}

// A machine store and a user store that both hold the RSA certificate with
// its key (the machine store is filled by hand, as an administrator would).
struct TwoStores {
  // Must stay the first member: the two stores take their roots from it while being built, and
  // members are destroyed in reverse order, so the stores go before it.
  TestStores dir;
  FolderCertStore user{dir.user_root(), false};
  FolderCertStore machine{dir.machine_root(), true};
  std::string fp = fixture_fingerprint("rsa-persona.der");

  // The machine store refuses imports, so the certificate goes in through the fixture. A failed
  // assertion returns only from this method, not from the test that calls it.
  void fill_machine() { ASSERT_TRUE(dir.install_machine(fixture_bytes("modern.p12"), kPassword).has_value()); }
};

TEST(FolderStore, MachineStoreRefusesEveryChange) {
  TwoStores s;
  const Bytes p12 = fixture_bytes("modern.p12");
  // Refused even while the certificate is not there.
  EXPECT_EQ(error_text(s.machine.store_import_pfx(p12, kPassword)),
            "instalar en el almacén del equipo requiere permisos de administrador");
  EXPECT_EQ(error_text(s.machine.store_delete(s.fp)),
            "borrar del almacén del equipo requiere permisos de administrador");
  // Here the lookup comes before the refusal, so an absent certificate is reported as not found.
  // Import and delete above refuse without looking.
  EXPECT_TRUE(s.machine.store_mark_active(s.fp, false).error().is_not_found());
  // A refused call must not create the store's folder as a side effect.
  EXPECT_FALSE(fs::exists(s.machine.root()));

  s.fill_machine();
  // Now that the certificate exists, the same call gets past the lookup and meets the refusal.
  EXPECT_EQ(error_text(s.machine.store_mark_active(s.fp, false)),
            "los certificados del almacén del equipo no se pueden activar o desactivar sin permisos de administrador");
  EXPECT_EQ(error_text(s.machine.store_delete(s.fp)),
            "borrar del almacén del equipo requiere permisos de administrador");
  const auto listed = s.machine.store_enumerate().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].writable);
  EXPECT_TRUE(listed[0].active);
  EXPECT_EQ(listed[0].source, CertSource::WindowsMachine);
  // Listing, exporting and signing work on the machine store.
  EXPECT_TRUE(s.machine.store_export_pfx(s.fp, "x").has_value());
  EXPECT_TRUE(s.machine.store_sign_hash(s.fp, vq::util::as_bytes("abc")).has_value());
  // The refused delete above must have left the file in place.
  EXPECT_TRUE(fs::exists(s.machine.root() / (s.fp + ".der")));
}

TEST(FolderStore, MarkActiveAndExactFingerprints) {
  TwoStores s;
  ASSERT_TRUE(s.user.store_import_pfx(fixture_bytes("modern.p12"), kPassword).has_value());
  ASSERT_TRUE(s.user.store_mark_active(s.fp, false).has_value());
  EXPECT_FALSE(s.user.store_enumerate().value()[0].active);
  ASSERT_TRUE(s.user.store_mark_active(s.fp, false).has_value());  // twice is fine
  ASSERT_TRUE(s.user.store_mark_active(s.fp, true).has_value());
  EXPECT_TRUE(s.user.store_enumerate().value()[0].active);

  const std::string lower = vq::util::ascii_lowercase(s.fp);
  // Fingerprints match exactly: the lower-case form, an unknown one, one with a path in front and
  // an empty one are all simply not found. The message repeats the input whole, as the longest has
  // 67 characters, below the 80 at which it would be clipped.
  for (const std::string& bad : {lower, std::string(64, 'A'), std::string("../") + s.fp, std::string()}) {
    const auto r = s.user.store_mark_active(bad, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "no se ha encontrado ningún certificado con huella " + bad);
    EXPECT_TRUE(s.user.store_export_pfx(bad, "x").error().is_not_found());
  }

  // Re-installing brings an archived certificate back as active.
  ASSERT_TRUE(s.user.store_mark_active(s.fp, false).has_value());
  // The import has to clear the archived state itself, since no call to store_mark_active follows.
  ASSERT_TRUE(s.user.store_import_pfx(fixture_bytes("modern.p12"), kPassword).has_value());
  EXPECT_TRUE(s.user.store_enumerate().value()[0].active);
}

// A marker that cannot be removed (a folder in its place, which no user may
// unlink, root or not): the system's message in the user's language.
TEST(FolderStore, AMarkerThatCannotBeRemovedSaysTheSystemsMessage) {
  // Copied into a string because the next setlocale call may overwrite the storage behind the
  // returned pointer.
  const std::string before = std::setlocale(LC_MESSAGES, nullptr);
  if (!std::setlocale(LC_MESSAGES, "es_ES.UTF-8")) GTEST_SKIP() << "the es_ES.UTF-8 locale is not installed";
  TwoStores s;
  ASSERT_TRUE(s.user.store_import_pfx(fixture_bytes("modern.p12"), kPassword).has_value());
  const fs::path marker = s.user.root() / (s.fp + ".archived");
  // The inner folder keeps the marker from being empty, so rmdir would fail on it as well. On
  // Linux, unlink on a folder gives EISDIR, which is 21 and appears as 0x00000015 in both
  // messages.
  fs::create_directories(marker / "dentro");
  // The certificate was never archived through the store, but activating it still tries to remove
  // the marker, and so fails.
  const auto activate = s.user.store_mark_active(s.fp, true);
  const auto removed = s.user.store_delete(s.fp);
  // The locale goes back before the first ASSERT, which could otherwise leave the test early with
  // Spanish messages still set for the tests that follow.
  std::setlocale(LC_MESSAGES, before.c_str());
  ASSERT_FALSE(activate.has_value());
  EXPECT_EQ(activate.error().display(),
            "cambiar el estado del certificado: error del sistema Es un directorio (0x00000015)");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(), "borrar el certificado: error del sistema Es un directorio (0x00000015)");
  EXPECT_TRUE(fs::is_directory(marker / "dentro"));
}

TEST(FolderStore, InstallingTheCertificateAloneKeepsItsKey) {
  TwoStores s;
  ASSERT_TRUE(s.user.store_import_pfx(fixture_bytes("modern.p12"), kPassword).has_value());
  // The import ends in an error because the file brings no key, but the key from the earlier
  // install must survive it. The signature at the end shows that the key still works.
  EXPECT_EQ(error_text(s.user.store_import_pfx(fixture_bytes("rsa-cert-only.p12"), "clave")),
            "el PKCS#12 no contiene ninguna clave privada");
  const auto listed = s.user.store_enumerate().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].has_private_key);
  EXPECT_TRUE(s.user.store_sign_hash(s.fp, vq::util::as_bytes("abc")).has_value());
}

// The clock as far past now as a leftover must be old, while it lives.
class ClockPastLeftoverAge {
 public:
  ClockPastLeftoverAge() {
    // The extra minute puts files written just before clearly past the limit and not right on it.
    // Only the program's clock moves; the times on the files stay real.
    const auto later = std::chrono::system_clock::now() + folder::kLeftoverAge + std::chrono::minutes(1);
    vq::util::set_test_clock_nanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count());
  }
  ~ClockPastLeftoverAge() { vq::util::clear_test_clock(); }
  // A copy would clear the test clock in its destructor while the original still relies on it.
  ClockPastLeftoverAge(const ClockPastLeftoverAge&) = delete;
  ClockPastLeftoverAge& operator=(const ClockPastLeftoverAge&) = delete;
};

// A cut install leaves a key without its certificate, or a temporary file:
// both go at the store's first listing in a process and at the next install,
// once they are older than any install takes; a key whose certificate lies
// under another name, and every other file, stay.
TEST(FolderStore, WhatAnInterruptedInstallLeftGoesAtTheNextListingOrInstall) {
  // Has the 64 characters of a fingerprint, so the files named after it look like the store's own.
  const std::string orphan = std::string(64, 'E');
  // Each round uses a fresh folder, so the sweep of one way in cannot clean up for the other.
  for (const bool by_install : {false, true}) {
    SCOPED_TRACE(by_install ? "next install" : "first listing");
    TwoStores s;
    const fs::path root = s.user.root();
    fs::create_directories(root);
    if (by_install) {
      // Uses up the sweep of the first listing before the leftovers exist, so only the install can
      // remove them.
      ASSERT_TRUE(s.user.store_enumerate().has_value());  // the first listing is past
    }
    write_file(root / (orphan + ".key"), "clave sin certificado");
    write_file(root / (orphan + ".der.tmp-0a1b2c3d"), "a medias");
    write_file(root / (s.fp + ".key.tmp-deadbeef"), "a medias");
    // A certificate copied in under another name, with its key: whole.
    write_file(root / "copia.der", read_file(fixture_path("rsa-persona.der")));
    // This key belongs to copia.der, because the match goes by the certificate's content and not
    // its file name. A sweep that looked only for a .der file of the same name would wrongly
    // delete it.
    write_file(root / (s.fp + ".key"), "su clave");
    write_file(root / "léeme.txt", "x");

    // Set after the files are written, so that they count as old. It lasts to the end of the round
    // and covers the listing below too.
    const ClockPastLeftoverAge later;
    if (by_install) {
      ASSERT_EQ(text_of(s.user.store_import_pfx(fixture_bytes("modern.p12"), kPassword)), "ok");
    }
    // The copy, and after the install its own file too: each with its key.
    const auto listed = s.user.store_enumerate().value();
    // After the install the same certificate lies in two files, copia.der and the one named by its
    // fingerprint. Both are listed, and both share the single key file.
    ASSERT_EQ(listed.size(), by_install ? 2u : 1u);
    for (const auto& c : listed) EXPECT_TRUE(c.has_private_key);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
    std::set<std::string> expected = {"copia.der", s.fp + ".key", "léeme.txt"};
    if (by_install) expected.insert(s.fp + ".der");
    EXPECT_EQ(names, expected);
  }
}

// Another writer of the folder half-way through its install: its key is in
// place and its certificate still a temporary file; a file copied in keeps
// its old times. None of them goes at this process's first listing or at its
// install; once nothing has changed them for the leftover age, they go.
TEST(FolderStore, AnotherWritersInstallHalfWaySurvivesTheSweep) {
  const std::string other = std::string(64, 'D');
  const std::string copied = std::string(64, 'C');
  for (const bool by_install : {false, true}) {
    SCOPED_TRACE(by_install ? "install" : "first listing");
    TwoStores s;
    const fs::path root = s.user.root();
    fs::create_directories(root);
    if (by_install) {
      ASSERT_TRUE(s.user.store_enumerate().has_value());  // the first listing is past
    }
    write_file(root / (other + ".key"), "su clave");
    write_file(root / (other + ".der.tmp-0a1b2c3d"), "a medias");
    write_file(root / (copied + ".key"), "copiada con sus fechas");
    // utimensat sets the access and modification times, but the kernel stamps the change time with
    // the present. The file must survive the first sweep, so its age cannot be judged from the
    // modification time alone.
    const timespec two_days_ago[2] = {{::time(nullptr) - 2 * 24 * 3600, 0}, {::time(nullptr) - 2 * 24 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / (copied + ".key")).c_str(), two_days_ago, 0), 0);
    const std::set<std::string> theirs = {other + ".key", other + ".der.tmp-0a1b2c3d", copied + ".key"};
    const auto names = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::directory_iterator(root)) out.insert(e.path().filename().string());
      return out;
    };
    // An ASSERT inside the lambda leaves only the lambda, so the comparison of names after it
    // still runs.
    const auto sweep = [&] {
      if (by_install) {
        ASSERT_EQ(text_of(s.user.store_import_pfx(fixture_bytes("modern.p12"), kPassword)), "ok");
      } else {
        ASSERT_TRUE(s.user.store_enumerate().has_value());
      }
    };
    sweep();
    std::set<std::string> mine;
    // A listing adds no files of its own, so "mine" stays empty in that round.
    if (by_install) mine = {s.fp + ".der", s.fp + ".key"};
    std::set<std::string> expected = mine;
    expected.insert(theirs.begin(), theirs.end());
    EXPECT_EQ(names(), expected);

    if (!by_install) continue;  // a listing sweeps once per process
    // The other writer's files have not changed since, so moving the clock is enough to turn them
    // into leftovers, while the installed certificate and its key stay.
    const ClockPastLeftoverAge later;
    sweep();
    EXPECT_EQ(names(), mine);
  }
}

TEST(FolderStore, NonExportableKeySignsButDoesNotLeave) {
  TwoStores s;
  ASSERT_TRUE(s.user.store_import_pfx(fixture_bytes("modern.p12"), kPassword).has_value());
  // The marker is empty, so its presence alone blocks the export. The key itself is untouched,
  // which is why signing still succeeds.
  write_file(s.user.root() / (s.fp + ".nonexportable"), "");
  EXPECT_EQ(error_text(s.user.store_export_pfx(s.fp, "x")),
            "la clave privada de este certificado no es exportable, así que no se puede guardar en la bóveda. "
            "Reinstala el certificado marcando la clave como exportable.");
  EXPECT_TRUE(s.user.store_sign_hash(s.fp, vq::util::as_bytes("abc")).has_value());
}

TEST(FolderStore, ContentDecidesTheFingerprint) {
  TwoStores s;
  fs::create_directories(s.user.root());
  // A certificate copied in under another name, without a key; a stray file.
  write_file(s.user.root() / "copiado.der", read_file(fixture_path("persona.der")));
  write_file(s.user.root() / "notas.txt", "x");
  write_file(s.user.root() / "roto.der", "no es un certificado");
  // A named pipe is passed over, never waited on.
  ASSERT_EQ(mkfifo((s.user.root() / "tubo.der").c_str(), 0600), 0);
  // Two of the four entries count: copiado.der and roto.der. The text file has another ending and
  // the pipe is not a regular file.
  const auto listed = s.user.store_enumerate().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].fingerprint, fixture_fingerprint("persona.der"));
  EXPECT_FALSE(listed[0].has_private_key);
  EXPECT_EQ(listed[0].display_name, "PEREZ GOMEZ LUIS - 12345678Z");
  // A .der file that does not parse is still listed: its fingerprint is taken over the raw bytes
  // and its display name is empty.
  EXPECT_EQ(listed[1].fingerprint, vq::x509::cert_fingerprint(vq::util::as_bytes("no es un certificado")));
  EXPECT_EQ(listed[1].display_name, "");
  // Found by content for every operation; deleting removes the copy.
  ASSERT_TRUE(s.user.store_mark_active(fixture_fingerprint("persona.der"), false).has_value());
  // rfind with position 0 is a test of the prefix. The rest is left open because it carries the
  // system's own message, which changes with the locale.
  EXPECT_EQ(error_text(s.user.store_sign_hash(fixture_fingerprint("persona.der"), vq::util::as_bytes("x")))
                .rfind("acceder a la clave privada: error del sistema ", 0),
            0u);
  ASSERT_TRUE(s.user.store_delete(fixture_fingerprint("persona.der")).has_value());
  EXPECT_FALSE(fs::exists(s.user.root() / "copiado.der"));
  // The marker made by store_mark_active above is named after the fingerprint, not after
  // copiado.der, and the delete has to remove it as well.
  EXPECT_FALSE(fs::exists(s.user.root() / (fixture_fingerprint("persona.der") + ".archived")));
}

// A listing takes the files unchanged since the last one from memory; every
// change of a file is read again, even one that keeps its size and its times.
TEST(FolderStore, ListingReadsChangedFilesAgain) {
  TwoStores s;
  fs::create_directories(s.user.root());
  const Bytes persona = fixture_bytes("persona.der");
  write_file(s.user.root() / "a.der", read_file(fixture_path("persona.der")));
  write_file(s.user.root() / "b.der", read_file(fixture_path("sello-sin-cn.der")));
  // A failed listing becomes a single entry with the error text, so the comparison shows the
  // reason.
  const auto names = [&] {
    std::vector<std::string> out;
    const auto listed = s.user.store_enumerate();
    if (!listed) return std::vector<std::string>{listed.error().display()};
    for (const auto& c : *listed) out.push_back(c.fingerprint + " " + c.display_name);
    return out;
  };
  const std::string a = fixture_fingerprint("persona.der") + " PEREZ GOMEZ LUIS - 12345678Z";
  const std::string b = fixture_fingerprint("sello-sin-cn.der") + " EMPRESA EJEMPLO SL";
  EXPECT_EQ(names(), (std::vector<std::string>{a, b}));
  // File times advance in coarse steps, so a file written a moment ago could change again without
  // its times showing it. The pause takes the files past that point.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the files' times settle
  EXPECT_EQ(names(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(names(), (std::vector<std::string>{a, b}));  // from memory

  // Rewritten in place with other bytes of the same size, its times put back.
  struct stat before {};
  ASSERT_EQ(::stat((s.user.root() / "a.der").c_str(), &before), 0);
  std::string changed(persona.begin(), persona.end());
  // Flipping bits in the last byte keeps the size but changes the fingerprint, so a stale entry
  // cannot pass for the new content.
  changed.back() = static_cast<char>(changed.back() ^ 0x55);
  write_file(s.user.root() / "a.der", changed);
  // Puts back the access and modification times, so neither they nor the size reveal the rewrite.
  // The change time cannot be set this way and still moves on.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (s.user.root() / "a.der").c_str(), times, 0), 0);
  const auto listed = s.user.store_enumerate().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].fingerprint, vq::x509::cert_fingerprint(vq::util::as_bytes(changed)));
  EXPECT_EQ(listed[0].der_base64, vq::util::base64_encode(vq::util::as_bytes(changed)));

  // Replaced by another certificate, removed, added: b.der now holds the
  // first certificate, c.der the second.
  fs::remove(s.user.root() / "a.der");
  write_file(s.user.root() / "b.der", read_file(fixture_path("persona.der")));
  write_file(s.user.root() / "c.der", read_file(fixture_path("sello-sin-cn.der")));
  // The output equals the earlier one although the files behind it differ: b.der now supplies the
  // first entry and c.der the second. An entry remembered for the old b.der would put the wrong
  // certificate first.
  EXPECT_EQ(names(), (std::vector<std::string>{a, b}));
}

TEST(FolderStore, DisplayNames) {
  // The rows cover the fallback from CN to OU to the organisation, and values that must come
  // through as stored. A CN of one space counts as present and is not replaced by the next
  // attribute.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"persona.der", "PEREZ GOMEZ LUIS - 12345678Z"},
      {"sello-sin-cn.der", "EMPRESA EJEMPLO SL"},  // no CN, no OU: the organisation
      {"ca-other.der", "Servicio de pruebas"},     // no CN: the OU
      {"bmp.der", "ŁÉ"},                           // a BMPString read as UTF-16
      {"blank-cn.der", " "},                       // the attribute as it is
      {"ca-fnmt.der", "AC FNMT Usuarios"},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(simple_display_name(fixture_bytes(file)), name) << file;
}

TEST(StoreHelpers, ListAllInstallAndSignWalkTheBackendsInOrder) {
  TwoStores s;
  s.fill_machine();
  // Builds new store objects for each call, so what a step finds comes from the folders and not
  // from an object used earlier.
  const auto backends = [&] { return store_backends_at(s.user.root(), s.machine.root()); };

  // Only in the machine store: signing finds it there, whatever the case given.
  const std::string data = "firma";
  // The helper accepts lower case although a single store matches exactly, and it goes on to the
  // machine store when the user store does not have the certificate.
  const auto sig = store_sign_by_fingerprint(backends(), vq::util::ascii_lowercase(s.fp), vq::util::as_bytes(data));
  ASSERT_TRUE(sig.has_value()) << sig.error().display();
  expect_openssl_verifies(s.dir.path(), data, *sig);
  // The lower-case "b" comes back as "B" in the message, which shows that the helper converts the
  // fingerprint to upper case before the lookup.
  const std::string unknown(64, 'b');
  EXPECT_EQ(error_text(store_sign_by_fingerprint(backends(), unknown, vq::util::as_bytes(data))),
            "no se ha encontrado ningún certificado con huella " + std::string(64, 'B'));

  // Installing goes to the user store; the certificate is then listed twice, user first.
  EXPECT_EQ(store_install_first_writable(backends(), fixture_bytes("modern.p12"), kPassword).value(), s.fp);
  // The same fingerprint in two stores is not merged: each copy keeps its own source, in the order
  // of the backends.
  const auto all = store_list_all(backends()).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].source, CertSource::WindowsUser);
  EXPECT_EQ(all[1].source, CertSource::WindowsMachine);

  // A store that cannot be opened fails the whole listing.
  write_file(s.dir / "not-a-folder", "x");
  // A plain file stands where the user store's folder should be. The machine store behind it is
  // readable, but a partial list would hide the failure, so an error is expected instead.
  const auto broken = store_backends_at(s.dir / "not-a-folder", s.machine.root());
  const auto r = store_list_all(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("abrir el almacén de certificados: error del sistema ", 0), 0u);

  StoreBackends only_machine;
  // With a read-only store alone there is nowhere to install, and the helper says so with its own
  // text, not with the machine store's refusal about administrator rights.
  only_machine.push_back(std::make_unique<FolderCertStore>(s.machine.root(), true));
  EXPECT_EQ(error_text(store_install_first_writable(only_machine, fixture_bytes("modern.p12"), kPassword)),
            "este sistema no tiene un almacén donde instalar certificados");
}

}  // namespace
