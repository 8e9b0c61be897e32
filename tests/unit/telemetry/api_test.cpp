// The request bodies, the registration reply, the report's daily rule and the
// failure texts of the telemetry client.
#include "telemetry/api.hpp"

#include <gtest/gtest.h>

#include "telemetry/error.hpp"
#include "telemetry/pass.hpp"

namespace vq::telemetry {
namespace {

// The registration body carries all five values. The profile and ping bodies leave out the os and
// the architecture, and the errors body repeats only the version and the os, once per row.
const SharedValues kShared{"0.1.48", "linux", "x86_64", "ana@pc-1", "Debian GNU/Linux 12 (bookworm); Linux 6.1.0"};

// Each body is compared as one whole string, so an added, missing, renamed or reordered key fails
// here, as does a stray space.
TEST(Bodies, KeysInByteOrderCompactWithEveryField) {
  EXPECT_EQ(registration_body(kShared),
            R"({"app_version":"0.1.48","arch":"x86_64","machine_name":"ana@pc-1","os":"linux",)"
            R"("os_version":"Debian GNU/Linux 12 (bookworm); Linux 6.1.0"})");

  db::Settings s;
  s.org_name = "Gestoría \"Ñ\"";
  s.contact_name = "Ana";
  s.contact_email = "ana@example.org";
  // An empty text is still sent as "contact_phone":"", so the set of keys does not depend on what
  // the user filled in.
  s.contact_phone = "";
  s.consent_contact = true;
  s.telemetry_token = "tok-secreto";  // never part of a body
  EXPECT_EQ(profile_body(kShared, s),
            R"({"app_version":"0.1.48","consent_contact":true,"contact_email":"ana@example.org",)"
            R"("contact_name":"Ana","contact_phone":"","machine_name":"ana@pc-1","org_name":"Gestoría \"Ñ\"",)"
            R"("os_version":"Debian GNU/Linux 12 (bookworm); Linux 6.1.0"})");

  UsageCounters c;
  // The largest unsigned 64-bit value, 2^64 - 1. It must come out digit for digit: through a
  // signed integer it would print as -1, and through a double it would lose its last digits.
  c.certs_total = 18'446'744'073'709'551'615u;
  c.certs_expiring = 2;
  c.dehu_watched = 1;
  c.dehu_pending = 7;
  c.vault_org = "ab";
  // machines_in_vault is left unset on purpose and is expected in the body as 0.
  c.vault = true;
  EXPECT_EQ(ping_body(kShared, c),
            R"({"app_version":"0.1.48","certs_expiring":2,"certs_total":18446744073709551615,"dehu_pending":7,)"
            R"("dehu_watched":1,"machine_name":"ana@pc-1","machines_in_vault":0,)"
            R"("os_version":"Debian GNU/Linux 12 (bookworm); Linux 6.1.0","vault":true,"vault_org":"ab"})");

  // The leading numbers 7 and 9 must not appear in the body. The negative time goes out as -5,
  // unclamped, and the version and os of each entry come from kShared, since the rows hold
  // neither.
  const db::TelemetryErrorRow rows[] = {{7, -5, "command", "falló", "", ""},
                                        {9, 1'700'000'000, "user_report", "m", "c", "nota"}};
  EXPECT_EQ(errors_body(kShared, rows),
            R"({"errors":[{"app_version":"0.1.48","context":"","kind":"command","message":"falló","os":"linux",)"
            R"("ts":-5,"user_note":""},{"app_version":"0.1.48","context":"c","kind":"user_report","message":"m",)"
            R"("os":"linux","ts":1700000000,"user_note":"nota"}]})");
  // With no rows the key stays, holding an empty array.
  EXPECT_EQ(errors_body(kShared, {}), R"({"errors":[]})");

  // Text that is not UTF-8 goes out with U+FFFD, never as a failure.
  SharedValues odd = kShared;
  // The byte FF can't occur in UTF-8. The closing quote in the searched text proves that the one
  // bad byte gives exactly one replacement character and that the "v" before it is kept.
  odd.os_version = "v\xFF";
  EXPECT_NE(registration_body(odd).find("\"os_version\":\"v\xEF\xBF\xBD\""), std::string::npos);
}

TEST(Registration, ReplyReadingAndCompleteness) {
  struct Case {
    std::string body;
    std::string id, token;
    bool complete;
  };
  // Reading and completeness are separate steps. A missing field, one of another type, or a body
  // that is not an object reads as empty text, and only the second check turns it down. In the
  // line-break case the token is read as it came, yet the credentials count as incomplete.
  const Case cases[] = {
      {R"({"install_id":"inst-1","token":"tok-1","extra":[1]})", "inst-1", "tok-1", true},
      {"{}", "", "", false},
      {R"({"install_id":"inst-1"})", "inst-1", "", false},
      {R"({"install_id":"inst-1","token":5})", "inst-1", "", false},
      {R"({"install_id":7,"token":"tok"})", "", "tok", false},
      {R"({"install_id":"inst-1","token":""})", "inst-1", "", false},
      {R"({"install_id":"inst-1","token":"a\nb"})", "inst-1", "a\nb", false},  // unfit for a header
      {R"(["inst-1","tok"])", "", "", false},
      {R"("tok")", "", "", false},
      {"null", "", "", false},
  };
  for (const auto& k : cases) {
    auto r = registration_reply_read(k.body);
    ASSERT_TRUE(r) << k.body;
    EXPECT_EQ(r->install_id, k.id) << k.body;
    EXPECT_EQ(r->token, k.token) << k.body;
    EXPECT_EQ(install_credentials_complete(*r), k.complete) << k.body;
  }
  // Reading fails only when the body does not parse as JSON, as with empty text or an object cut
  // short; "null" above parses and so gives an empty reply.
  for (const char* bad : {"", "no es json", "{\"install_id\":"}) {
    auto r = registration_reply_read(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "respuesta de registro no válida: el cuerpo no es JSON");
  }
}

TEST(Pass, TheDailyReportRule) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t last_ping;
    std::string version;
    bool force, skipped;
  };
  // A day is 86,400 seconds: at 86,399 the report is skipped, at 86,400 it is due. A stamp 5,000
  // seconds ahead gives an elapsed time of -5,000, which is below a day, so it is skipped too. A
  // different or empty last version, or force, makes it due after only 10 seconds.
  const Case cases[] = {
      {now - 86'399, "0.1.48", false, true}, {now - 86'400, "0.1.48", false, false},
      {now + 5'000, "0.1.48", false, true},  // a time stamp in the future
      {now - 10, "", false, false},          {now - 10, "0.1.47", false, false},
      {now - 10, "0.1.48", true, false},     {0, "0.1.48", false, false},
  };
  for (const auto& k : cases) {
    db::Settings s;
    s.telemetry_last_ping = k.last_ping;
    s.telemetry_last_version = k.version;
    // The current version is not passed in, so the expected results hold only while the one
    // ping_skipped compares with is 0.1.48.
    EXPECT_EQ(ping_skipped(s, now, k.force), k.skipped) << k.last_ping << " " << k.version << " " << k.force;
  }
}

TEST(Pass, Sha256Hex) {
  // The digest of empty input is well defined, and the result is expected as 64 lowercase hex
  // digits.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Errors, SpanishTexts) {
  const std::string url = "https://telemetria.example/v1/installs/me";
  struct Case {
    TelemetryError error;
    std::string text;
  };
  // A 4xx status reads as a refusal and a 5xx as a failure of the service. 599 has no standard
  // reason phrase, so the number stands alone, with no trailing space.
  const Case cases[] = {
      {{TelemetryError::Status{401, url}},
       "el servicio de telemetría ha rechazado la petición (HTTP 401 Unauthorized): " + url},
      {{TelemetryError::Status{404, url}},
       "el servicio de telemetría ha rechazado la petición (HTTP 404 Not Found): " + url},
      {{TelemetryError::Status{500, url}},
       "el servicio de telemetría ha fallado (HTTP 500 Internal Server Error): " + url},
      {{TelemetryError::Status{599, url}}, "el servicio de telemetría ha fallado (HTTP 599): " + url},
      {{TelemetryError::Network{net::NetError{net::NetErrorKind::Timeout, ""}}},
       "no se ha podido hablar con el servicio de telemetría: se ha agotado el tiempo de espera"},
      {{TelemetryError::IncompleteRegistration{}}, "respuesta de registro incompleta"},
      {{TelemetryError::Database{db::DbError::credential("Couldn't access platform secure storage: x")}},
       "gestor de credenciales del sistema: Couldn't access platform secure storage: x"},
      {{TelemetryError::NoCredentialStore{"Couldn't access platform secure storage: no session bus"}},
       "no hay un gestor de credenciales del sistema que guarde la clave de la instalación, así que no se registra "
       "en el servicio de telemetría (Couldn't access platform secure storage: no session bus)"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.error.display(), k.text);
}

}  // namespace
}  // namespace vq::telemetry
