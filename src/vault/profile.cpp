#include "vault/profile.hpp"

#include <tuple>

#include "db/record_fields.hpp"
#include "util/text.hpp"
#include "vault/envelope.hpp"

namespace vq::vault {

namespace {

// The profile's fields, in the order of the file's keys, every one required.
// The writer, the reader and the keys kept from a newer version's file all
// come from here.
constexpr auto kProfileFields = std::tuple{
    db::fields::required("org_name", &Profile::org_name),
    db::fields::required("contact_name", &Profile::contact_name),
    db::fields::required("contact_email", &Profile::contact_email),
    db::fields::required("contact_phone", &Profile::contact_phone),
    db::fields::required("consent_contact", &Profile::consent_contact),
};

}  // namespace

Profile profile_of(const db::Settings& s) {
  return Profile{s.org_name, s.contact_name, s.contact_email, s.contact_phone, s.consent_contact};
}

json::Json profile_to_json(const Profile& p) { return db::fields::to_json(p, kProfileFields); }

std::string profile_json(const db::Settings& settings) {
  return db::fields::compact_json(profile_of(settings), kProfileFields);
}

json::Read<Profile> profile_from_json(std::string_view text) { return json::read_text_as<Profile>(text); }

std::string profile_json_keeping(const db::Settings& settings, const OpenVault& vault) {
  static constexpr auto kKeys = db::fields::keys(kProfileFields);
  std::string text = profile_json(settings);
  auto file = shared_file_read(vault.dir, vault.key, vault.org_id(), kOrgProfileFile, kOrgProfileLabel);
  if (!file || !file->has_value()) return text;
  auto doc = json::parse_strict(util::utf8_lossy(util::as_text(**file)));
  if (doc && json::read_as<Profile>(*doc).has_value()) json::append_members(text, json::unknown_members(*doc, kKeys));
  return text;
}

void org_profile_io(db::Db& db, const OpenVault& vault) {
  auto settings = db::settings_load(db);
  if (!settings) return;
  const bool has_name = !util::trim_white_space(settings->org_name).empty();

  auto file = shared_file_read(vault.dir, vault.key, vault.org_id(), kOrgProfileFile, kOrgProfileLabel);
  // A file this PC cannot read (damaged, cut short, of another vault, not
  // reachable) is left as it is: only a missing one is written.
  if (!file) return;
  std::optional<Profile> profile;
  if (file->has_value()) {
    auto read = profile_from_json(util::utf8_lossy(util::as_text(**file)));
    if (!read) return;
    profile = std::move(*read);
  }
  if (!profile) {
    if (!has_name) return;
    if (auto same = vault_identity_check(vault)) {
      const std::string text = profile_json(*settings);
      (void)shared_file_write(*same, kOrgProfileFile, kOrgProfileLabel, util::as_bytes(text));
    }
    return;
  }
  if (util::trim_white_space(profile->org_name).empty() || has_name) return;
  // Adopted into the settings as they stand at the store: a name set
  // meanwhile on this PC is kept.
  (void)db::settings_update(db, [&](db::Settings& s) {
    if (!util::trim_white_space(s.org_name).empty()) return false;
    s.org_name = profile->org_name;
    if (s.contact_name.empty() && s.contact_email.empty() && s.contact_phone.empty()) {
      s.contact_name = profile->contact_name;
      s.contact_email = profile->contact_email;
      s.contact_phone = profile->contact_phone;
      s.consent_contact = profile->consent_contact;
    }
    s.org_asked = true;
    return true;
  });
}

bool org_profile_readable(const OpenVault& vault) {
  auto file = shared_file_read(vault.dir, vault.key, vault.org_id(), kOrgProfileFile, kOrgProfileLabel);
  if (!file)
    return file.error().kind != VaultError::Kind::Tampered && file.error().kind != VaultError::Kind::UnknownFormat;
  return !file->has_value() || profile_from_json(util::utf8_lossy(util::as_text(**file))).has_value();
}

}  // namespace vq::vault

vq::json::Read<vq::vault::Profile> vq::json::JsonRead<vq::vault::Profile>::read(const Json& v) {
  Fields f(v, "struct Profile");
  auto p = db::fields::read<vault::Profile>(f, vault::kProfileFields);
  if (f.error()) return std::unexpected(*f.error());
  return p;
}
