/*
 * Checks the vault header and what depends on it: its JSON text, the derivation of the vault key
 * from a password and the header's Kdf values, the minimum password length and the comparison of
 * folder paths. Header text goes out in one fixed layout but is read back leniently, with exact
 * messages for what is refused. Key derivation first checks the Kdf values, which come from a
 * shared file, and is then compared with other Argon2id implementations. The tests are mostly
 * tables of inputs and expected results and keep no state between them.
 */
#include "vault/header.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;

namespace {

// Its 24 base64 characters, two of them padding, hold 16 bytes, so cases that use it are never
// refused because of the salt.
const std::string kSalt16 = "AAECAwQFBgcICQoLDA0ODw==";

TEST(Header, PrettyTextLayout) {
  // The negative time shows that created_at is signed. The expected text is exact down to the
  // two-space indent and the absence of a final newline, and reading it back must give an equal
  // header.
  Header h{1, Kdf{"argon2id", 65536, 3, 1, kSalt16}, "00ff", -5, "Y2hr"};
  EXPECT_EQ(vault_header_text(h),
            "{\n"
            "  \"version\": 1,\n"
            "  \"kdf\": {\n"
            "    \"algorithm\": \"argon2id\",\n"
            "    \"m_cost\": 65536,\n"
            "    \"t_cost\": 3,\n"
            "    \"p_cost\": 1,\n"
            "    \"salt\": \"" +
                kSalt16 +
                "\"\n"
                "  },\n"
                "  \"org_id\": \"00ff\",\n"
                "  \"created_at\": -5,\n"
                "  \"check\": \"Y2hr\"\n"
                "}");
  auto back = vault_header_from_json(vault_header_text(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(Header, ReaderAcceptsAnyLayoutArraysAndUnknownKeys) {
  const Header want{1, Kdf{"argon2id", 8, 1, 2, "c2FsdHNhbHQ="}, "ab", 7, "Y2hr"};
  // The three texts describe the same header: an object with its keys in another order and unknown
  // ones at both levels, arrays that give the fields by position, and an object holding a Kdf
  // array with blanks around it. Position in an array is therefore part of the format, and
  // reordering the fields would break it.
  const std::vector<std::string> texts = {
      R"({"check":"Y2hr","created_at":7,"org_id":"ab","extra":[1],"kdf":{"salt":"c2FsdHNhbHQ=","p_cost":2,"t_cost":1,"m_cost":8,"algorithm":"argon2id","x":null},"version":1})",
      R"([1,["argon2id",8,1,2,"c2FsdHNhbHQ="],"ab",7,"Y2hr"])",
      " \n{\"version\":1,\"kdf\":[\"argon2id\",8,1,2,\"c2FsdHNhbHQ=\"],\"org_id\":\"ab\",\"created_at\":7,\"check\":"
      "\"Y2hr\"}\n ",
  };
  for (const auto& t : texts) {
    auto h = vault_header_from_json(t);
    ASSERT_TRUE(h) << t << ": " << h.error().display();
    EXPECT_EQ(*h, want) << t;
  }
}

TEST(Header, ReaderRefusals) {
  const std::string kdf = R"({"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1,"salt":"c2FsdHNhbHQ="})";
  // Several inputs have more than one fault, which fixes what is reported first. A repeated
  // version wins over the missing fields, and so does trailing text: in the last object the x is
  // character 15, after 13 characters of object and a space. A field missing inside kdf is
  // reported by its bare name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kdf":)" + kdf + R"(,"org_id":"a","created_at":1,"check":"c"})", "missing field `version`"},
      {R"({"version":1,"org_id":"a","created_at":1,"check":"c"})", "missing field `kdf`"},
      {R"({"version":1,"kdf":)" + kdf + R"(,"created_at":1,"check":"c"})", "missing field `org_id`"},
      {R"({"version":1,"kdf":)" + kdf + R"(,"org_id":"a","check":"c"})", "missing field `created_at`"},
      {R"({"version":1,"kdf":)" + kdf + R"(,"org_id":"a","created_at":1})", "missing field `check`"},
      {R"({"version":1,"kdf":{"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1},"org_id":"a","created_at":1,"check":"c"})",
       "missing field `salt`"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {R"({"version":-1,"kdf":)" + kdf + R"(,"org_id":"a","created_at":1,"check":"c"})",
       "invalid value: integer, expected u32"},
      {R"({"version":1,"kdf":)" + kdf + R"(,"org_id":"a","created_at":1.5,"check":"c"})",
       "invalid type: floating point, expected i64"},
      {R"({"version":1,"kdf":"x","org_id":"a","created_at":1,"check":"c"})",
       "invalid type: string, expected struct Kdf"},
      {R"("header")", "invalid type: string, expected struct Header"},
      {R"([1,2])", "invalid length 2, expected struct Header with 5 elements"},
      {R"({"version":1} x)", "trailing characters at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) {
    auto h = vault_header_from_json(text);
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().display(), message) << text;
  }
}

TEST(KeyDerivation, ParameterChecksInOrder) {
  struct Case {
    Kdf kdf;
    std::string detail;
  };
  // Seven bytes, one fewer than Argon2 accepts as a salt.
  const std::string salt7 = util::base64_encode(std::string_view("1234567"));
  // Rows with two faults pin the order of the checks. A bad salt text comes before a memory cost
  // of 7, and too many threads comes before the memory cap. Argon2 needs 8 KiB per lane, so 16 KiB
  // is too little for 4 lanes. The combined limit is 4 times 65536 KiB times 3 passes, or 786432:
  // 65537 KiB with 12 passes makes 786444 and is refused.
  const std::vector<Case> cases = {
      {{"Argon2id", 8, 1, 1, kSalt16}, "kdf distinto de argon2id"},
      {{"argon2i", 8, 1, 1, kSalt16}, "kdf distinto de argon2id"},
      {{"argon2id", 8, 1, 1, "not base64"}, "salt"},
      {{"argon2id", 7, 1, 1, "not base64"}, "salt"},
      {{"argon2id", 7, 1, 1, kSalt16}, "parámetros argon2: memory cost is too small"},
      {{"argon2id", 8, 1, 0, kSalt16}, "parámetros argon2: not enough threads"},
      {{"argon2id", 1u << 31, 1, 16777216, kSalt16}, "parámetros argon2: too many threads"},
      {{"argon2id", 16, 1, 4, kSalt16}, "parámetros argon2: memory cost is too small"},
      {{"argon2id", 8, 0, 1, kSalt16}, "parámetros argon2: time cost is too small"},
      {{"argon2id", 8, 1, 1, salt7}, "argon2: salt is too short"},
      // Bounds on costs read from a shared file: refused before any work.
      {{"argon2id", 256 * 1024 + 1, 1, 1, kSalt16}, "parámetros argon2: coste de memoria por encima de 256 MiB"},
      {{"argon2id", 1024 * 1024, 64, 1, kSalt16}, "parámetros argon2: coste de memoria por encima de 256 MiB"},
      {{"argon2id", 0xFFFFFFFFu, 0xFFFFFFFFu, 1, kSalt16}, "parámetros argon2: coste de memoria por encima de 256 MiB"},
      {{"argon2id", 8, 13, 1, kSalt16}, "parámetros argon2: más de 12 pasadas"},
      {{"argon2id", 256 * 1024, 4, 1, kSalt16},
       "parámetros argon2: memoria por pasadas por encima de 4 veces 64 MiB con 3 pasadas"},
      {{"argon2id", 64 * 1024 + 1, 12, 1, kSalt16},
       "parámetros argon2: memoria por pasadas por encima de 4 veces 64 MiB con 3 pasadas"},
      {{"argon2id", 65 * 8, 1, 65, kSalt16}, "parámetros argon2: más de 64 hilos"},
  };
  for (const auto& c : cases) {
    auto k = derive_vault_key(c.kdf, "password");
    ASSERT_FALSE(k) << c.detail;
    // Each refusal has the same kind, so only the detail tells the user which value was not
    // accepted.
    EXPECT_EQ(k.error().kind, VaultError::Kind::UnknownFormat);
    EXPECT_EQ(k.error().display(), "formato de bóveda no reconocido: " + c.detail);
  }
  // The bounds themselves are allowed.
  EXPECT_TRUE(derive_vault_key({"argon2id", 8, 12, 1, kSalt16}, "password"));
  // 64 lanes need at least 512 KiB, so this is the smallest memory cost that goes with the highest
  // allowed lane count.
  EXPECT_TRUE(derive_vault_key({"argon2id", 64 * 8, 1, 64, kSalt16}, "password"));
}

// The key must be standard Argon2id: compared with libsodium through python3-nacl.
TEST(KeyDerivation, MatchesAnIndependentImplementation) {
  struct Case {
    std::string password;
    std::uint32_t m, t;
  };
  const std::vector<Case> cases = {{"contraseña segura", 8, 1}, {"", 64, 2}, {"pässwörd-ñ", 1024, 3}};
  for (const auto& c : cases) {
    const std::string salt = util::base64_encode(util::random_bytes(16));
    // The lane count stays at 1 because libsodium's password hash offers no other.
    auto key = derive_vault_key({"argon2id", c.m, c.t, 1, salt}, c.password);
    ASSERT_TRUE(key);
    // The password goes through standard input as raw bytes, so accents and the empty password
    // arrive unchanged. The memory cost is in KiB while memlimit is in bytes, hence the factor: a
    // cost of 64 becomes 65536.
    const std::string script =
        "import sys,base64,nacl.pwhash\n"
        "pw=sys.stdin.buffer.read()\n"
        "print(nacl.pwhash.argon2id.kdf(32,pw,base64.b64decode(sys.argv[1]),opslimit=int(sys.argv[2]),"
        "memlimit=int(sys.argv[3])*1024).hex())\n";
    auto r = test::run_command({"/usr/bin/python3", "-c", script, salt, std::to_string(c.t), std::to_string(c.m)},
                               c.password);
    // A Python without the nacl module ends with an error, so the test fails with that message and
    // is not skipped.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(util::hex_lower(key->bytes()) + "\n", r.out) << c.password;
  }
}

// libsodium (one lane, 16-byte salt) and libargon2 give the same key for the
// same inputs, memory costs that are not a multiple of four blocks included;
// other lane counts and salt sizes go to libargon2 whichever is asked for.
TEST(KeyDerivation, LibsodiumAndLibargon2Agree) {
  struct Case {
    std::string password;
    std::uint32_t m, t, p;
    std::size_t salt_size;
  };
  // Argon2 rounds the memory it fills down to a multiple of four blocks per lane, 13 to 12 and
  // 1027 to 1024, yet hashes the cost as given. A library call that rounded the cost beforehand
  // would give another key, and existing vaults would no longer open.
  const std::vector<Case> cases = {
      {"contraseña de la oficina", kCreateMCost, kCreateTCost, kCreatePCost, kSaltSize},
      {"", 8, 1, 1, 16},
      {"pässwörd-ñ", 13, 2, 1, 16},
      {std::string(300, 'x'), 1027, 4, 1, 16},
      {"dos hilos", 64, 1, 2, 16},
      {"sal corta", 64, 1, 1, 8},
      {"sal larga", 64, 1, 1, 32},
  };
  for (const auto& c : cases) {
    const Kdf kdf{"argon2id", c.m, c.t, c.p, util::base64_encode(util::random_bytes(c.salt_size))};
    auto sodium = derive_vault_key_with(Argon2Library::Libsodium, kdf, c.password);
    auto argon2 = derive_vault_key_with(Argon2Library::Libargon2, kdf, c.password);
    auto chosen = derive_vault_key(kdf, c.password);
    ASSERT_TRUE(sodium && argon2 && chosen) << c.password;
    EXPECT_EQ(util::hex_lower(sodium->bytes()), util::hex_lower(argon2->bytes())) << c.m << " " << c.p;
    // The default choice must give the same key as well, or a vault could open or not depending on
    // which library was picked.
    EXPECT_EQ(*chosen, *argon2);
  }
  // The same refusal either way.
  const Kdf short_salt{"argon2id", 8, 1, 1, util::base64_encode(std::string_view("1234567"))};
  EXPECT_EQ(derive_vault_key_with(Argon2Library::Libsodium, short_salt, "x").error().display(),
            derive_vault_key_with(Argon2Library::Libargon2, short_salt, "x").error().display());
}

TEST(Password, LengthCountsCharacters) {
  // The minimum is 8 code points, not bytes. Seven emoji take 28 bytes and are still too short.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1234567", false},   {"12345678", true}, {"ñññññññ", false},  // 14 bytes, 7 characters
      {"ññññññññ", true},                                            // 16 bytes
      {"contraseña", true},                                          // 10 characters, 11 bytes
      {"", false},          {"😀😀😀😀😀😀😀", false},
  };
  for (const auto& [pw, ok] : cases) EXPECT_EQ(vault_password_long_enough(pw), ok) << pw;
}

TEST(Paths, ComponentComparison) {
  // Paths are compared by their components, without resolving them. Doubled slashes, an inner dot
  // and a trailing slash make no difference, but case, a leading dot and a missing root do. A ".."
  // is not folded away, so two spellings of one folder can count as different.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/a/b/velmoranquist", "/a/b/velmoranquist", true},  {"/a/b/velmoranquist", "/a//b/./velmoranquist/", true},
      {"/a/B/velmoranquist", "/a/b/velmoranquist", false}, {"/a/b/../b/velmoranquist", "/a/b/velmoranquist", false},
      {"a/velmoranquist", "./a/velmoranquist", false},     {"a/velmoranquist", "/a/velmoranquist", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_path_components(a, b), same) << a << " " << b;
}

}  // namespace
