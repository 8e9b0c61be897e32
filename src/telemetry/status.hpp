// What the settings page reaches directly: the telemetry state it shows and
// the saving of the organisation profile (into the settings and, with an open
// vault, into the office's shared profile file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "vault/profile.hpp"
#include "vault/state.hpp"

namespace vq::telemetry {

struct TelemetryStatus {
  bool enabled = true;
  bool registered = false;  // a token is stored (credential store, or still the settings document)
  std::string install_id;
  std::int64_t last_ping = 0;
  std::string org_name;
  std::string contact_name;
  std::string contact_email;
  std::string contact_phone;
  bool consent_contact = false;
  bool org_asked = false;
  std::uint64_t pending_errors = 0;  // unsent reports, counted up to 1000
  // Why the installation cannot register: telemetry is on, no token is stored
  // and no credential store can keep one (the text of NoCredentialStore);
  // empty otherwise.
  std::string registration_blocked;

  bool operator==(const TelemetryStatus&) const = default;
};

inline constexpr std::int64_t kPendingErrorsCountMax = 1000;

// Fails only when the settings cannot be loaded; an unreadable queue counts 0.
db::DbResult<TelemetryStatus> telemetry_status_load(db::Db& db);

// Profile limits in characters after trimming.
inline constexpr std::size_t kOrgNameMaxChars = 120;
inline constexpr std::size_t kContactNameMaxChars = 120;
inline constexpr std::size_t kContactEmailMaxChars = 160;
inline constexpr std::size_t kContactPhoneMaxChars = 40;

// The sentence of a save whose settings were stored but whose copy in the
// vault folder was not written, with the vault's reason.
std::string profile_not_shared_text(const vault::VaultError& why);

// Stores the trimmed and shortened texts, consent_contact and org_asked true
// into the settings; then, with an open vault and a stored organisation name
// that is not empty, writes "org-profile.enc" from the stored settings. The
// vault lock is taken only after the settings are stored. A failed store is
// the error; a stored profile whose vault copy could not be written (the
// folder holds another vault, the write failed) is a success carrying
// profile_not_shared_text, and every other success carries nothing.
db::DbResult<std::optional<std::string>> telemetry_profile_save(db::Db& db, vault::VaultState& vault_state,
                                                                const vault::Profile& profile);

}  // namespace vq::telemetry
