// The client side of the maker's telemetry API: the four requests with their
// JSON bodies, how a reply is judged, the values every body shares, and the
// upload of one batch of queued error reports.
//
//   registration   POST /v1/installs      no token          reply: install_id and token
//   profile        PUT  /v1/installs/me   "Bearer {token}"  reply not read
//   usage report   POST /v1/ping          "Bearer {token}"  reply not read
//   error upload   POST /v1/errors        "Bearer {token}"  reply not read
//
// Every body is one compact JSON object with its keys in ascending byte order.
// The token leaves the process only in the Authorization header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/error_queue.hpp"
#include "db/settings.hpp"
#include "net/http.hpp"
#include "telemetry/config.hpp"
#include "telemetry/error.hpp"

namespace vq::telemetry {

// The values that the bodies share.
struct SharedValues {
  std::string app_version;   // the program's version
  std::string os;            // the system the program was built for
  std::string arch;          // its processor architecture
  std::string machine_name;  // "{user}@{host}"
  std::string os_version;    // platform::os_version_read
};
SharedValues shared_values_read();

// The usage counters of one pass.
struct UsageCounters {
  std::uint64_t certs_total = 0;
  std::uint64_t certs_expiring = 0;
  std::uint64_t dehu_watched = 0;
  std::uint64_t dehu_pending = 0;
  std::string vault_org;  // SHA-256 of the open vault's org_id in hexadecimal, or empty
  bool vault = false;
  std::uint64_t machines_in_vault = 0;  // always 0
};

// app_version, arch, machine_name, os, os_version.
std::string registration_body(const SharedValues& shared);
// app_version, consent_contact, contact_email, contact_name, contact_phone,
// machine_name, org_name, os_version; the contact fields as stored.
std::string profile_body(const SharedValues& shared, const db::Settings& settings);
// app_version, certs_expiring, certs_total, dehu_pending, dehu_watched,
// machine_name, machines_in_vault, os_version, vault, vault_org.
std::string ping_body(const SharedValues& shared, const UsageCounters& counters);
// {"errors":[...]}: per report, oldest first, app_version, context, kind,
// message, os, ts, user_note (its id is not sent).
std::string errors_body(const SharedValues& shared, std::span<const db::TelemetryErrorRow> rows);

// The credentials that the registration reply gives. The token is wiped when
// the record goes.
struct InstallCredentials {
  std::string install_id;
  std::string token;
  InstallCredentials() = default;
  InstallCredentials(std::string id, std::string t) : install_id(std::move(id)), token(std::move(t)) {}
  InstallCredentials(const InstallCredentials&) = delete;
  InstallCredentials& operator=(const InstallCredentials&) = delete;
  InstallCredentials(InstallCredentials&&) noexcept = default;
  InstallCredentials& operator=(InstallCredentials&&) noexcept = default;
  ~InstallCredentials();
};

// The registration reply: any JSON value (BadReply otherwise); install_id and
// token are the texts of those keys, empty when missing or not texts. Whether
// they are usable is the pass's question (install_credentials_complete).
TelemetryResult<InstallCredentials> registration_reply_read(std::string_view body);
// Both texts non-empty, and the token fit for a header (no control character).
bool install_credentials_complete(const InstallCredentials& credentials);

// One request with a fresh client: the base address followed by the path,
// content-type "application/json", the token (when not empty) as "Bearer
// {token}". A transport failure or the time-out is Network; a final status
// from 400 to 599 is Status; any other status is the reply.
//
// No reply of the service is longer than kReplyMaxBytes (the longest, the
// registration's, is an identifier and a token): a longer one ends the call
// at once, before more of it is read (Network, "la respuesta es demasiado
// grande (el máximo es 16 KiB)").
inline constexpr std::uint64_t kReplyMaxBytes = 16 * 1024;
TelemetryResult<net::HttpResponse> api_send(const TelemetryConfig& config, std::string_view method,
                                            std::string_view path, std::string_view body, std::string_view token);

// The four requests.
TelemetryResult<InstallCredentials> telemetry_register(const TelemetryConfig& config, const SharedValues& shared);
TelemetryResult<void> telemetry_profile_send(const TelemetryConfig& config, const SharedValues& shared,
                                             const db::Settings& settings, std::string_view token);
TelemetryResult<void> telemetry_ping_send(const TelemetryConfig& config, const SharedValues& shared,
                                          const UsageCounters& counters, std::string_view token);

inline constexpr std::int64_t kErrorBatchMax = 50;

// Sends the 50 oldest waiting reports in one upload and marks exactly those
// sent (which also purges old sent ones); 0 without a request when none wait.
// A failed marking leaves them waiting, to be sent again by a later pass.
TelemetryResult<std::size_t> telemetry_errors_upload(const TelemetryConfig& config, const SharedValues& shared,
                                                     db::Db& db, std::string_view token);

}  // namespace vq::telemetry
