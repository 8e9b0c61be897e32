// The updater's pure parts: version order, the manifest reader, the version
// a trusted comment names, and the configured public key.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "util/bytes.hpp"

namespace vq::updater {
namespace {

// Parses a version the test takes to be valid. On failure it records the text and returns the
// default value, so the calling test goes on with a wrong number instead of stopping.
config::SemVer v(std::string_view text) {
  config::SemVer out;
  EXPECT_TRUE(config::parse_semver(text, out)) << text;
  return out;
}

TEST(UpdateVersions, ComparedAsSemanticVersions) {
  EXPECT_LT(v("0.1.48"), v("0.1.49"));
  EXPECT_LT(v("0.1.9"), v("0.1.10"));  // numbers, not text
  // The minor number decides before the patch number is looked at, so 99 patches do not outweigh
  // one minor step.
  EXPECT_LT(v("0.9.99"), v("0.10.0"));
  EXPECT_LT(v("0.99.99"), v("1.0.0"));
  EXPECT_EQ(v("0.1.48"), v("0.1.48"));
  // This is the largest value of 32 unsigned bits. The next number up is among the refused texts
  // below, so an overflow is an error and does not wrap to 0.
  EXPECT_EQ(v("4294967295.0.0").major, 4294967295u);
  config::SemVer out;
  // The refused texts cover leading zeros, numbers that are too large, a prefix, suffixes, a
  // leading blank, a missing part and empty text.
  for (const char* bad : {"0.01.48", "00.1.48", "0.1.048", "4294967296.0.0", "0.1.99999999999", "v0.1.49",
                          "0.1.49-rc.1", "0.1.49+build", " 0.1.49", "0.1", ""}) {
    EXPECT_FALSE(config::parse_semver(bad, out)) << bad;
  }
}

TEST(UpdateManifest, ReadStrictly) {
  // The manifest carries the signature file as Base64, and the reader hands back the decoded text,
  // as checked below.
  const std::string sig = util::base64_encode(std::string_view("untrusted comment: x\n"));
  // The unknown member and the empty entry of another platform must not be errors, so a manifest
  // may grow without breaking installed readers.
  const auto ok = parse_update_manifest(
      R"({"version":"0.1.49","otra":1,"platforms":{"windows-x86_64":{},"linux-x86_64":{"url":"https://a/p.tar.gz","signature":")" +
      sig + R"("}}})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->version, "0.1.49");
  EXPECT_EQ(ok->semver, v("0.1.49"));
  EXPECT_EQ(ok->url, "https://a/p.tar.gz");
  EXPECT_EQ(ok->signature, "untrusted comment: x\n");
  // Both members are optional, and leaving them out gives an empty value and no error.
  EXPECT_FALSE(ok->notes);
  EXPECT_FALSE(ok->pub_date);

  // A correct platforms member without outer braces. Each case can put its own fault in front of
  // it, so the error cannot come from the platforms.
  const std::string p = R"("platforms":{"linux-x86_64":{"url":"https://a","signature":")" + sig + R"("}})";
  // Pairs a manifest with the end of its error text. Columns count from 1: the cut-off text
  // {"version":"0.1.49", is 20 characters long and is reported at column 20, while empty text
  // gives column 0.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[]", "no es un objeto JSON"},
      {"", "no es JSON válido (línea 1, columna 0)"},
      {R"({"version":"0.1.49",)", "no es JSON válido (línea 1, columna 20)"},
      {R"({"version":"0.1.49"} x)", "no es JSON válido (línea 1, columna 22)"},
      {"{" + p + "}", "missing field `version`"},
      {R"({"version":"0.1.49","version":"0.1.50",)" + p + "}", "duplicate field `version`"},
      {R"({"version":49,)" + p + "}", "invalid type: integer, expected a string"},
      {R"({"version":"0.1.49b",)" + p + "}", "la versión «0.1.49b» no es MAYOR.MENOR.PARCHE"},
      {R"({"version":"0.1.49","notes":5,)" + p + "}", "invalid type: integer, expected a string"},
      {R"({"version":"0.1.49"})", "missing field `platforms`"},
      {R"({"version":"0.1.49","platforms":{"windows-x86_64":{}}})", "no ofrece paquete para linux-x86_64"},
      {R"({"version":"0.1.49","platforms":{"linux-x86_64":{"url":"https://a"}}})", "missing field `signature`"},
      {R"({"version":"0.1.49","platforms":{"linux-x86_64":{"url":"https://a","signature":"no base64"}}})",
       "la firma no está en Base64"},
  };
  for (const auto& c : cases) {
    const auto r = parse_update_manifest(c.text);
    // This must be ASSERT, because the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), "la respuesta del servidor de actualizaciones no es válida: " + c.error) << c.text;
  }
}

TEST(UpdateManifest, VersionNamedByTheTrustedComment) {
  // Fields are separated by white space, tabs as well as blanks, and the version may stand after
  // other fields.
  EXPECT_EQ(signed_version("timestamp:1\tfile:x.tar.gz\tversion:0.1.49", "0.1.49"), "0.1.49");
  EXPECT_EQ(signed_version("version:0.1.49  version:0.1.49", "0.1.49"), "0.1.49");
  // The function returns the version the comment names even when it differs from the expected one,
  // so the caller has to compare the two.
  EXPECT_EQ(signed_version("version:0.1.47", "0.1.49"), "0.1.47");
  // The field name must match exactly from the start of a word: an accent, a capital or extra
  // letters in front make it a different field.
  for (const char* none : {"", "timestamp:1 file:x", "versión:0.1.49", "myversion:0.1.49", "Version:0.1.49"}) {
    const auto r = signed_version(none, "0.1.49");
    ASSERT_FALSE(r) << none;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::VersionNotSigned) << none;
  }
  // Two different versions make the comment contradictory. That gives another kind of error than
  // naming no version, even though one of the two is the expected one.
  EXPECT_EQ(signed_version("version:0.1.49 version:0.1.50", "0.1.49").error().kind, UpdateErrorKind::Signature);
}

TEST(UpdateManifest, OnlyHttpsAddresses) {
  // The scheme is compared without regard to case, as URLs allow.
  for (const char* yes : {"https://a/b", "HTTPS://a/b", "Https://a"}) EXPECT_TRUE(is_https_address(yes)) << yes;
  for (const char* no : {"http://a/b", "https:/a", "https", "ftp://a", "file:///x", "//a/b", "", "httpss://a"}) {
    EXPECT_FALSE(is_https_address(no)) << no;
  }
}

TEST(UpdateKey, TheConfiguredKeyReads) {
  // This reads the program's real configuration, not a test value, so a damaged key or address
  // there fails here.
  const auto c = config::app_config();
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_TRUE(c.updater.endpoint.starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoint.ends_with("/software/velmoranquist/latest.json"));
  const auto key = parse_minisign_key_base64(c.updater.pubkey);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(key->id_text(), "4B87931D14BEC191");  // the id its comment line names
  // Empty text, text that is not Base64, and Base64 that decodes but holds no key all end in the
  // same kind of error.
  for (const char* bad : {"", "no base64", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    const auto r = parse_minisign_key_base64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::PublicKey);
  }
}

}  // namespace
}  // namespace vq::updater
