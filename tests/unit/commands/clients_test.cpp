// The client list, the checked save and the removal, shared at once with the
// other PCs when a vault is open.
#include "db/clients.hpp"

#include <gtest/gtest.h>

#include "cert_maker.hpp"
#include "commands/clients.hpp"
#include "db/cert_meta.hpp"
#include "db/dehu_status.hpp"
#include "office_fixture.hpp"
#include "scratch_home.hpp"
#include "store/folder_store.hpp"
#include "sync/config_sync.hpp"
#include "vault/state.hpp"
#include "vault/transfer.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

// Keeps the list's order, so comparing its result also checks the sorting. It dereferences the
// list without a look at its state, so it must be given one that holds a value.
std::vector<std::string> nifs(const commands::ClientList& list) {
  std::vector<std::string> out;
  for (const auto& e : *list) out.push_back(e.client.nif);
  return out;
}

// Spaces, tabs, dots and hyphens go and letters become capitals, so "  b-12.345 678 \t" ends as
// "B12345678". The third input is wrapped in U+2003, a space of three bytes, which must be removed
// whole.
TEST(ClientNif, NormalisedAndChecked) {
  const std::vector<std::pair<std::string, std::string>> normalised = {
      {"  b-12.345 678 \t", "B12345678"},
      {"12.345.678-z", "12345678Z"},
      {"\xE2\x80\x83x1234567l\xE2\x80\x83", "X1234567L"},
  };
  for (const auto& [in, want] : normalised) {
    EXPECT_EQ(commands::client_nif_for_save(in), want) << in;
    EXPECT_TRUE(commands::client_nif_plausible(want)) << want;
  }
  // Too short, too long, a letter outside ASCII, three leading letters, an underscore and nothing
  // at all. "12345Ñ78" has eight characters but nine bytes, so a check of the byte length alone
  // would let it through. Its literal is split because the 7 and 8 would otherwise be read as part
  // of the hex escape.
  for (const std::string bad : {"1234567Z", "123456789Z",
                                "12345\xC3\x91"
                                "78",
                                "ABC123456", "B1234_678", ""})
    EXPECT_FALSE(commands::client_nif_plausible(commands::client_nif_for_save(bad))) << bad;
}

// The certificate list of this PC reads the stores under the scratch home's
// data folders.
class Clients : public ::testing::Test {
 protected:
  // The certificate goes to the user store of the scratch home, while the watched mark goes to the
  // database of the PC given. An ASSERT that fails here leaves only this helper, and the calling
  // test goes on.
  void install_and_watch(Pc& pc, bool watched) {
    store::FolderCertStore user(store::user_store_folder(), false);
    ASSERT_TRUE(user.store_import_pfx(test::certificate().p12, "secreto"));
    ASSERT_TRUE(db::meta_set_dehu_batch(pc.at(), {test::certificate().info.fingerprint}, watched, "ana@pc1"));
  }
  test::ScratchHome home;
  // No vault is ever opened in it, so commands that get this state work on the local database
  // alone.
  vault::VaultState no_vault;
};

// The final select passes true to include removed rows as well, so a refused save may not leave
// even a row marked as deleted.
TEST_F(Clients, SaveRefusalsStoreNothing) {
  Pc a;
  auto bad = commands::dehu_client_save_checked(a.at(), no_vault, "1234567", "Ana", false, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), commands::kBadNifText);
  // The NIF is good here, so the refusal can only come from the name: a space, a tab and U+00A0
  // count as blank together.
  auto no_name = commands::dehu_client_save_checked(a.at(), no_vault, "b12345678", " \t\xC2\xA0", false, true);
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), commands::kNoNameText);
  EXPECT_TRUE(db::dehu_clients_select(a.db(), true).value().empty());
}

// The NIF is compared after normalising: "12345678-z" has to match the holder's 12345678Z, and the
// refusal shows the normalised form with the holder's name.
TEST_F(Clients, HolderWatchedThroughACertificateIsRefused) {
  Pc a;
  install_and_watch(a, true);
  auto r = commands::dehu_client_save_checked(a.at(), no_vault, "12345678-z", "Ana", false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "12345678Z ya se vigila con su certificado (" + test::certificate().info.holder +
                           "). No hace falta añadirlo aparte.");
  EXPECT_TRUE(db::dehu_clients_select(a.db(), true).value().empty());
}

// Having the certificate installed is not enough for a refusal; what counts is whether it is
// watched. The same NIF refused in the test above is stored here, with its name trimmed.
TEST_F(Clients, HolderWithACertificateNotWatchedIsStored) {
  Pc a;
  install_and_watch(a, false);
  auto r = commands::dehu_client_save_checked(a.at(), no_vault, "12345678Z", "  Ana  ", true, false);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The author of the change is copied from the result itself, so this comparison checks every
  // field but that one. The time must be the PC's own clock.
  EXPECT_EQ((*r)[0].client,
            (db::AgencyClient{"12345678Z", "Ana", true, false, false, a.now(), (*r)[0].client.updated_by}));
  EXPECT_EQ((*r)[0].key, "NIF:12345678Z");
}

TEST_F(Clients, SaveAndRemovalAreSharedAtOnceAndTheListShowsStatuses) {
  Office office;
  vault::VaultState state;
  // An open vault in the state is what makes the save and the removal below write the shared file
  // as well as the local database.
  state.open = std::make_shared<vault::OpenVault>(office.vault());
  // The removal made on b has to be dated after the saves made on a, or a would not take it over
  // at its next pass. Keep b's clock ahead when changing these times.
  Pc a, b(1'800'000'000);

  ASSERT_TRUE(commands::dehu_client_save_checked(a.at(), state, "B12345678", "Zeta SL", true, true));
  // The status is joined to the client by its key, "NIF:" plus the normalised NIF. Only B12345678
  // gets one, so the other client shows the case without a status.
  ASSERT_TRUE(db::dehu_status_upsert(a.db(), db::DehuStatus{"NIF:B12345678", "B12345678", 7, 2, 0, {}, {}, {}, 0, {}}));
  auto list = commands::dehu_client_save_checked(a.at(), state, "a1234567b", "Alfa", false, true);
  ASSERT_TRUE(list) << list.error();
  // The client saved second comes first, so the list is sorted and not in order of saving. The
  // indexes used on the JSON below rest on this order.
  EXPECT_EQ(nifs(list), (std::vector<std::string>{"A1234567B", "B12345678"}));
  const auto j = commands::dehu_client_json(list).value();
  // The count pins the shape of an entry: a field added to or dropped from the JSON has to be
  // changed here too.
  EXPECT_EQ(j[1].size(), 9u);
  EXPECT_EQ(j[1]["key"], "NIF:B12345678");
  EXPECT_EQ(j[1]["dehu"]["checked_at"], 7);
  EXPECT_TRUE(j[0]["dehu"].is_null());

  // The other PC receives both at its next pass.
  ASSERT_TRUE(sync::dehu_config_sync(b.at(), office.vault()));
  EXPECT_EQ(db::dehu_clients_select(b.db(), false).value().size(), 2u);

  // Removal: a later change on the other PC, back again on the first.
  auto removed = commands::dehu_client_delete(b.at(), state, " b12345678 ");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(nifs(removed), std::vector<std::string>{"A1234567B"});
  ASSERT_TRUE(sync::dehu_config_sync(a.at(), office.vault()));
  // This list is read from the first PC's own database, so the removal can only have reached it
  // through the sync pass just made.
  EXPECT_EQ(nifs(commands::dehu_clients_with_status(a.db())), std::vector<std::string>{"A1234567B"});
  // A removal keeps the row, marked as deleted and no longer enabled, so that the change itself
  // can travel to the other PCs. If the row vanished, there would be nothing to tell them.
  const auto kept = db::dehu_clients_select(a.db(), true).value();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[1].deleted);
  EXPECT_FALSE(kept[1].enabled);

  // Removing an unknown client changes nothing.
  const std::string file_before = test::read_file(office.file("dehu-config.enc"));
  // An unknown NIF is no error: the caller gets the current list back. The shared file must keep
  // its exact bytes, so it may not even be written again with the same content.
  auto unknown = commands::dehu_client_delete(a.at(), state, "C00000000");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(nifs(unknown), std::vector<std::string>{"A1234567B"});
  EXPECT_EQ(test::read_file(office.file("dehu-config.enc")), file_before);
}

TEST_F(Clients, EditsWithinOneSecondAreAllKept) {
  // The clock stands still: save, change and remove in the same second.
  Pc a;
  // The reference is taken once and used for all three edits, so they carry the same time.
  db::Db& db = a.at(0);
  ASSERT_TRUE(commands::dehu_client_save_checked(db, no_vault, "B12345678", "Zeta SL", true, true));
  ASSERT_TRUE(commands::dehu_client_save_checked(db, no_vault, "B12345678", "Zeta Nueva SL", true, true));
  // The new name has the same time as the stored one and must still replace it. A rule that took
  // only strictly newer changes would drop this edit, and the removal after it.
  EXPECT_EQ(db::dehu_clients_select(db, false).value().at(0).nombre, "Zeta Nueva SL");
  auto removed = commands::dehu_client_delete(db, no_vault, "B12345678");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->empty());
  // Three edits of one NIF leave a single row, changed in place each time.
  const auto rows = db::dehu_clients_select(db, true).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].deleted);
}

// The local save comes before the sharing, so an error from the command does not mean that nothing
// was stored. Here the caller gets the error of the shared file while the client is already in the
// database.
TEST_F(Clients, AFailedShareKeepsTheClientStored) {
  Office office;
  vault::VaultState state;
  state.open = std::make_shared<vault::OpenVault>(office.vault());
  // Plain text in place of the encrypted file, so reading it fails during the sharing step.
  test::write_file(office.file("dehu-config.enc"), "dañado");
  Pc a;
  auto r = commands::dehu_client_save_checked(a.at(), state, "B12345678", "Zeta SL", true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "el fichero " + office.vault().org_id() + ".dehu-config.enc está dañado o ha sido manipulado");
  EXPECT_EQ(db::dehu_clients_select(a.db(), false).value().size(), 1u);
}

TEST_F(Clients, AgencyCertificatesAreUpperCasedStampedAndShared) {
  Office office;
  vault::VaultState state;
  state.open = std::make_shared<vault::OpenVault>(office.vault());
  Pc a(1'750'000'000), b;
  const std::string one(64, 'a'), two = "ab-cd ";

  // The number is checked first: the repeated fingerprint still counts, which makes three, and the
  // malformed second entry is not what gets reported.
  auto too_many = commands::dehu_gestoria_set(a.at(), state, {one, two, one});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "DEHú admite como mucho 2 certificados por titular: marca uno o dos.");
  EXPECT_EQ(db::settings_load(a.db()).value(), db::Settings{});
  EXPECT_FALSE(office.read_shared(std::string(sync::kConfigFileName), std::string(sync::kConfigLabel)));

  // A text that is no fingerprint is refused whole: nothing stored, nothing shared.
  auto odd = commands::dehu_gestoria_set(a.at(), state, {one, two});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), vault::kBadFingerprintText);
  EXPECT_EQ(db::settings_load(a.db()).value(), db::Settings{});
  EXPECT_FALSE(office.read_shared(std::string(sync::kConfigFileName), std::string(sync::kConfigLabel)));

  // Neither deduplicated nor looked up; only upper-cased, in order.
  const std::string other = "0123456789abcdef" + std::string(48, 'c');
  auto set = commands::dehu_gestoria_set(a.at(), state, {other, one});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dehu_gestoria_certs,
            (std::vector<std::string>{"0123456789ABCDEF" + std::string(48, 'C'), std::string(64, 'A')}));
  EXPECT_EQ(set->dehu_gestoria_updated_at, a.now());
  EXPECT_EQ(db::settings_load(a.db()).value(), *set);
  ASSERT_TRUE(sync::dehu_config_sync(b.at(), office.vault()));
  EXPECT_EQ(db::settings_load(b.db()).value().dehu_gestoria_certs, set->dehu_gestoria_certs);

  // An empty list is a valid choice and clears the stored certificates; it is not taken as a
  // missing argument.
  auto cleared = commands::dehu_gestoria_set(a.at(), state, {});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->dehu_gestoria_certs.empty());

  // Without a vault only this PC changes.
  auto local = commands::dehu_gestoria_set(a.at(), no_vault, {one});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->dehu_gestoria_certs, std::vector<std::string>{std::string(64, 'A')});
}

}  // namespace
