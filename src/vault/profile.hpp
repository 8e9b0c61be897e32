// The organisation profile (office name and contact person), shared between
// the PCs of an office through the encrypted file "org-profile.enc".
#pragma once

#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/settings.hpp"
#include "util/json.hpp"
#include "vault/root_files.hpp"
#include "vault/vault.hpp"

namespace vq::vault {

inline constexpr std::string_view kOrgProfileFile = kProfileFile.name;
inline constexpr std::string_view kOrgProfileLabel = "org-profile";

struct Profile {
  std::string org_name;
  std::string contact_name;
  std::string contact_email;
  std::string contact_phone;
  bool consent_contact = false;

  bool operator==(const Profile&) const = default;
};

Profile profile_of(const db::Settings& settings);
json::Json profile_to_json(const Profile& profile);
// The compact JSON object of the settings' profile fields.
std::string profile_json(const db::Settings& settings);
// All five keys required, unknown keys skipped, nothing but white space after.
json::Read<Profile> profile_from_json(std::string_view text);
// profile_json, with the keys that a newer version wrote into the vault's
// profile file (when it reads) kept after its own: the text this PC writes
// in the file's place.
std::string profile_json_keeping(const db::Settings& settings, const OpenVault& vault);

// Brings this PC's settings and the vault's profile file together when this
// PC opens a vault: a PC without an organisation name takes the file's (and,
// when it has no contact data, the contact data too); a PC with a name writes
// the file when the vault has none. A file that is there but cannot be read
// is never replaced. Never fails: every problem leaves things as they are.
void org_profile_io(db::Db& db, const OpenVault& vault);

// False when "org-profile.enc" is there but does not read as a profile
// (damaged, cut short, of another vault): it is kept as it is, and the
// passes name it. True when it reads, is missing, or the folder cannot be
// read (which the passes report themselves).
bool org_profile_readable(const OpenVault& vault);

}  // namespace vq::vault

template <>
struct vq::json::JsonRead<vq::vault::Profile> {
  static Read<vq::vault::Profile> read(const Json& v);
};
