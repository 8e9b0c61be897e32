// Which certificates sign for which holder, in which order.
#include "dehu/targets.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vq;
using namespace vq::dehu;

namespace {

// Fingerprints here are 64 copies of one character, so fp('A') is the upper-case spelling and
// std::string(64, 'a') the same fingerprint in lower case.
std::string fp(char c) { return std::string(64, c); }

// Builds a certificate that can sign as it stands: it has its key, is on this machine and has 100
// days left. Tests spoil one field at a time to see what drops it. An empty nif leaves the field
// unset, and watched = false leaves the row without metadata.
inventory::CertRow row(char c, std::string nif, bool watched = false) {
  inventory::CertRow r;
  r.fingerprint = fp(c);
  r.der_base64 = "AQID";  // bytes 1 2 3
  r.has_private_key = true;
  r.on_this_machine = true;
  r.days_left = 100;
  x509::CertInfo info;
  info.fingerprint = r.fingerprint;
  info.holder = std::string("TITULAR ") + c;
  info.kind = x509::CertKind::PersonaFisica;
  if (!nif.empty()) info.nif = std::move(nif);
  r.info = std::move(info);
  if (watched) {
    db::CertMeta m;
    m.fingerprint = r.fingerprint;
    // This flag is what makes a certificate watched; a row without metadata is not.
    m.dehu_enabled = true;
    r.meta = std::move(m);
  }
  return r;
}

// A client is enabled unless a test says otherwise; the NIF is stored exactly as given, which the
// upper and lower case tests rely on.
db::AgencyClient client(std::string nif, std::string nombre, bool enabled = true) {
  db::AgencyClient c;
  c.nif = std::move(nif);
  c.nombre = std::move(nombre);
  c.enabled = enabled;
  return c;
}

// Flattens the signers to their fingerprints, so that one comparison checks who signs, in which
// order, and that nobody appears twice.
std::vector<std::string> order(const DehuTarget& t) {
  std::vector<std::string> out;
  for (const auto& c : t.certs) out.push_back(c.fingerprint);
  return out;
}

// Stands in for the stored choice of signer. The closure owns the map, so it outlives the
// argument, and a key that is not there gives nullopt. The lookup is exact, so a stored choice is
// found only if it is asked for under the same upper-case spelling.
StoredVia vias(std::map<std::string, std::string> by_key) {
  return [by_key = std::move(by_key)](std::string_view key) -> std::optional<std::string> {
    const auto it = by_key.find(std::string(key));
    if (it == by_key.end()) return std::nullopt;
    return it->second;
  };
}

// Takes the keys as a vector so that tests can write them as a braced list. The default via is an
// empty function: most tests run without any stored choice, and the resolver has to cope with
// that.
ResolvedTargets resolve(const TargetInputs& in, std::vector<std::string> holder_keys, const StoredVia& via = {}) {
  return dehu_targets_from(in, holder_keys, via);
}

TEST(Targets, CertificateClaveFindsItsWatchedCertificateInAnyCase) {
  TargetInputs in;
  in.rows = {row('A', "12345678Z", true)};
  in.now = 1'700'000'000;
  const auto r = resolve(in, {std::string(64, 'a')});
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_TRUE(r.failed.empty());
  const auto& t = r.targets[0];
  EXPECT_EQ(t.holder_key, fp('A'));  // as the list spells it
  EXPECT_EQ(t.nif, "12345678Z");
  EXPECT_EQ(t.name, "TITULAR A");
  EXPECT_EQ(order(t), std::vector<std::string>{fp('A')});
  // AQID decoded from Base64, so the signer carries the raw bytes and not the text of the row.
  EXPECT_EQ(t.certs[0].der, (util::Bytes{1, 2, 3}));
}

// A key that names nothing to query is dropped in silence, without a target and without a failed
// status. The seven keys cover a disabled client with its prefix in both cases, an unknown NIF,
// and certificates that are unwatched (B), unparsed (C), on another machine (D) or not listed at
// all (E). A is fit to be queried but not asked for, so it must not appear either.
TEST(Targets, ClavesThatNameNothingWatchedYieldNothing) {
  TargetInputs in;
  inventory::CertRow unwatched = row('B', "87654321X");
  inventory::CertRow unparsed = row('C', "", true);
  unparsed.info.reset();
  inventory::CertRow elsewhere = row('D', "22222222J", true);
  elsewhere.on_this_machine = false;
  in.rows = {row('A', "12345678Z", true), unwatched, unparsed, elsewhere};
  in.clients = {client("B12345678", "Disabled SL", false)};
  const auto r = resolve(in, {"nif:B12345678", "NIF:B12345678", "NIF:X0000000T", fp('B'), fp('C'), fp('D'), fp('E')});
  EXPECT_TRUE(r.targets.empty());
  EXPECT_TRUE(r.failed.empty());
}

TEST(Targets, FailedStatusesCarryTheirReasonUnderTheUpperCasedKey) {
  // A watched holder that cannot be queried does get a status, unlike the keys of the test before.
  // A has no NIF to query; the client has one but nobody to sign for it.
  TargetInputs in;
  in.rows = {row('A', "", true)};
  in.clients = {client("b12345678", "Cliente SL")};
  in.now = 1'700'000'123;
  const auto r = resolve(in, {std::string(64, 'a'), "NIF: b12345678 "});
  // The holder key's NIF is taken as written: with blanks it names no client.
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].fingerprint, fp('A'));
  EXPECT_EQ(r.failed[0].nif, "");
  // The time comes from the inputs and not from a clock, so the exact value can be checked.
  EXPECT_EQ(r.failed[0].checked_at, 1'700'000'123);
  EXPECT_EQ(r.failed[0].error, std::string(kNoTaxIdText));
  EXPECT_FALSE(r.failed[0].via);

  // The client is stored as b12345678 and still found: the comparison ignores case, the key goes
  // out in upper case and the NIF keeps its stored spelling.
  const auto c = resolve(in, {"NIF:B12345678"});
  ASSERT_EQ(c.failed.size(), 1u);
  EXPECT_EQ(c.failed[0].fingerprint, "NIF:B12345678");
  EXPECT_EQ(c.failed[0].nif, "b12345678");  // as stored
  EXPECT_EQ(c.failed[0].error, std::string(kNoSignerText));
}

// The rule under test: the stored via comes first, then the agency certificates in their
// configured order, then the holder's own, each fingerprint once at its earliest place. With
// agency B, C and via C, the C moves to the head, B follows and own A closes: C, B, A. A via or
// agency fingerprint without a row is passed over.
TEST(Targets, SigningOrder) {
  // Agency certificates B and C; the holder's own A is also configured as
  // an agency certificate in one of the cases.
  struct Case {
    const char* what;
    std::vector<std::string> gestoria;
    std::optional<std::string> via;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"agency first, then own", {fp('B'), fp('C')}, std::nullopt, {fp('B'), fp('C'), fp('A')}},
      {"own also agency: once, agency position",
       {fp('B'), fp('A'), fp('C')},
       std::nullopt,
       {fp('B'), fp('A'), fp('C')}},
      {"via own: own first", {fp('B'), fp('C')}, std::string(64, 'a'), {fp('A'), fp('B'), fp('C')}},
      {"via agency and own: once at the head", {fp('B'), fp('A')}, fp('A'), {fp('A'), fp('B')}},
      {"via agency", {fp('B'), fp('C')}, fp('C'), {fp('C'), fp('B'), fp('A')}},
      {"via gone from this PC", {fp('B')}, fp('F'), {fp('B'), fp('A')}},
      {"unknown agency fingerprint skipped", {fp('F'), std::string(64, 'c')}, std::nullopt, {fp('C'), fp('A')}},
  };
  for (const auto& c : cases) {
    TargetInputs in;
    // B and C are not watched: signing for the agency needs no metadata, only the place in the
    // configured list.
    in.rows = {row('A', "12345678Z", true), row('B', "B11111111"), row('C', "B22222222")};
    in.gestoria = c.gestoria;
    std::map<std::string, std::string> stored;
    // Without a via the map stays empty, so the lookup answers nullopt and not an empty string.
    if (c.via) stored[fp('A')] = *c.via;
    const auto r = resolve(in, {fp('A')}, vias(stored));
    ASSERT_EQ(r.targets.size(), 1u) << c.what;
    EXPECT_EQ(order(r.targets[0]), c.want) << c.what;
  }
}

// Days left may be 0 but not negative: B at -1 is out, C at 0 still signs. D has time left but no
// private key, so it cannot sign.
TEST(Targets, ExpiredAgencyCertificatesAreLeftOutButTheLastDayCounts) {
  TargetInputs in;
  inventory::CertRow expired = row('B', "B11111111");
  expired.days_left = -1;
  inventory::CertRow last_day = row('C', "B22222222");
  last_day.days_left = 0;
  inventory::CertRow no_key = row('D', "B33333333");
  no_key.has_private_key = false;
  in.rows = {expired, last_day, no_key};
  in.gestoria = {fp('B'), fp('C'), fp('D')};
  // No row carries this client's NIF, so the signers in the result can come from the agency alone.
  in.clients = {client("X1234567L", "Cliente")};
  EXPECT_EQ(gestoria_signer_certs(in.rows, in.gestoria).size(), 1u);
  const auto r = resolve(in, {"NIF:X1234567L"});
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(order(r.targets[0]), std::vector<std::string>{fp('C')});
}

TEST(Targets, ClientsAreSignedForByTheAgencyThenTheirOwnCertificates) {
  TargetInputs in;
  // The certificate spells the NIF in lower case and the client in upper case; they must match all
  // the same.
  inventory::CertRow own = row('E', "x1234567l");
  inventory::CertRow own_again = own;  // the same certificate in the second store
  inventory::CertRow own_expired = row('F', "X1234567L");
  own_expired.days_left = -3;
  in.rows = {row('B', "B11111111"), own, own_again, own_expired};
  in.clients = {client("X1234567L", "Cliente Uno")};

  // With no agency configured, B does not sign although it is a usable certificate on this
  // machine. The two rows of E give one signer, and the expired F gives none.
  auto r = resolve(in, {"NIF:X1234567L"});
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(order(r.targets[0]), std::vector<std::string>{fp('E')});
  EXPECT_EQ(r.targets[0].holder_key, "NIF:X1234567L");
  EXPECT_EQ(r.targets[0].name, "Cliente Uno");

  in.gestoria = {fp('B')};
  // Repeated keys are not merged. The first target comes from the lower-case key and still carries
  // the upper-case one.
  r = resolve(in, {"NIF:x1234567l", "NIF:X1234567L"});  // given twice: two targets
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[0].holder_key, "NIF:X1234567L");
  EXPECT_EQ(order(r.targets[0]), (std::vector<std::string>{fp('B'), fp('E')}));
}

// For a representative or a company seal the NIF queried is the organisation's, even when the
// certificate also has a personal one: A holds 12345678Z but asks for B76543210.
TEST(Targets, OrganisationCertificatesQueryTheOrganisation) {
  TargetInputs in;
  inventory::CertRow rep = row('A', "12345678Z", true);
  rep.info->kind = x509::CertKind::Representante;
  rep.info->organization_id = "B76543210";
  rep.info->organization = "EMPRESA SL";
  // This seal has no NIF of its own, which is no failure because the organisation's identifier
  // takes its place. With no organisation name, the holder's name is shown.
  inventory::CertRow seal_without_name = row('B', "", true);
  seal_without_name.info->kind = x509::CertKind::SelloEmpresa;
  seal_without_name.info->organization_id = "A11111111";
  in.rows = {rep, seal_without_name};
  const auto r = resolve(in, {fp('A'), fp('B')});
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[0].nif, "B76543210");
  EXPECT_EQ(r.targets[0].name, "EMPRESA SL");
  EXPECT_EQ(r.targets[1].nif, "A11111111");
  EXPECT_EQ(r.targets[1].name, "TITULAR B");
}

// Both result lists follow the keys and not the rows. From C, the client, A, B come the targets C,
// A and the failures client, B.
TEST(Targets, ResultsKeepTheOrderOfTheClaves) {
  TargetInputs in;
  in.rows = {row('A', "12345678Z", true), row('B', "", true), row('C', "11111111H", true)};
  in.clients = {client("B12345678", "Sin certificado")};
  const auto r = resolve(in, {fp('C'), "NIF:B12345678", fp('A'), fp('B')});
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[0].holder_key, fp('C'));
  EXPECT_EQ(r.targets[1].holder_key, fp('A'));
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[0].fingerprint, "NIF:B12345678");
  EXPECT_EQ(r.failed[1].fingerprint, fp('B'));
}

// Bytes that cannot be decoded leave der empty but do not remove the signer, which is still known
// by its fingerprint.
TEST(Targets, UndecodableDerStillSigns) {
  TargetInputs in;
  inventory::CertRow r = row('A', "12345678Z", true);
  r.der_base64 = "no es base64!";
  in.rows = {r};
  const auto t = resolve(in, {fp('A')});
  ASSERT_EQ(t.targets.size(), 1u);
  EXPECT_TRUE(t.targets[0].certs[0].der.empty());
}

}  // namespace
