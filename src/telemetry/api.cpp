/*
 * Builds the JSON bodies of the telemetry requests, sends them and turns replies into results or a
 * TelemetryError. The values read by shared_values_read and the caller's data go through a body
 * builder into api_send, which alone talks to the network and judges the status. Registration
 * comes first, because its reply holds the token that the other three requests carry. No state is
 * kept here between calls: the queue of error reports lives in the database, and a report is
 * marked only after its upload was accepted.
 */
#include "telemetry/api.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/identity.hpp"
#include "platform/os_version.hpp"
#include "util/app.hpp"
#include "util/bytes.hpp"

namespace vq::telemetry {

namespace {

// A map sorted by key: written compactly, its keys come out in ascending byte
// order whatever order they were set in. Text that is not UTF-8 is written
// with U+FFFD.
using SortedJson = nlohmann::json;

std::string write_sorted(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

}  // namespace

// The initialisers follow the order in which SharedValues declares its fields. All five are
// strings, so two swapped ones would still compile and send wrong values.
SharedValues shared_values_read() {
  return SharedValues{std::string(util::kAppVersion), std::string(util::kAppOs), std::string(util::kAppArch),
                      platform::current_user_identity(), platform::os_version_read()};
}

std::string registration_body(const SharedValues& shared) {
  SortedJson b = SortedJson::object();
  b["app_version"] = shared.app_version;
  b["arch"] = shared.arch;
  b["machine_name"] = shared.machine_name;
  b["os"] = shared.os;
  b["os_version"] = shared.os_version;
  return write_sorted(b);
}

std::string profile_body(const SharedValues& shared, const db::Settings& s) {
  SortedJson b = SortedJson::object();
  b["app_version"] = shared.app_version;
  b["consent_contact"] = s.consent_contact;
  b["contact_email"] = s.contact_email;
  b["contact_name"] = s.contact_name;
  b["contact_phone"] = s.contact_phone;
  b["machine_name"] = shared.machine_name;
  b["org_name"] = s.org_name;
  b["os_version"] = shared.os_version;
  return write_sorted(b);
}

std::string ping_body(const SharedValues& shared, const UsageCounters& c) {
  SortedJson b = SortedJson::object();
  b["app_version"] = shared.app_version;
  b["certs_expiring"] = c.certs_expiring;
  b["certs_total"] = c.certs_total;
  b["dehu_pending"] = c.dehu_pending;
  b["dehu_watched"] = c.dehu_watched;
  b["machine_name"] = shared.machine_name;
  b["machines_in_vault"] = c.machines_in_vault;
  b["os_version"] = shared.os_version;
  b["vault"] = c.vault;
  b["vault_org"] = c.vault_org;
  return write_sorted(b);
}

// The version and system come from the running program, not from the row: a report queued before
// an update goes out under the version that sends it.
std::string errors_body(const SharedValues& shared, std::span<const db::TelemetryErrorRow> rows) {
  SortedJson items = SortedJson::array();
  for (const auto& r : rows) {
    SortedJson item = SortedJson::object();
    item["app_version"] = shared.app_version;
    item["context"] = r.context;
    item["kind"] = r.kind;
    item["message"] = r.message;
    item["os"] = shared.os;
    item["ts"] = r.ts;
    item["user_note"] = r.user_note;
    items.push_back(std::move(item));
  }
  SortedJson b = SortedJson::object();
  b["errors"] = std::move(items);
  return write_sorted(b);
}

InstallCredentials::~InstallCredentials() { util::secure_zero(token); }

TelemetryResult<InstallCredentials> registration_reply_read(std::string_view body) {
  // With exceptions off, a syntax error or an empty body gives a discarded value instead of a
  // throw.
  SortedJson reply = SortedJson::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) {
    return std::unexpected(TelemetryError{TelemetryError::BadReply{"el cuerpo no es JSON"}});
  }
  // Valid JSON of the wrong shape is no error here: [] or {"token":5} gives empty texts, which
  // install_credentials_complete then turns down.
  auto text_of = [&reply](const char* key) -> std::string {
    if (!reply.is_object()) return {};
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  InstallCredentials credentials{text_of("install_id"), text_of("token")};
  // The parsed tree holds its own copy of the token, wiped in place through a reference before the
  // tree is freed. The type test must come first, since get_ref throws on a value that is not a
  // string.
  if (reply.is_object()) {
    if (auto it = reply.find("token"); it != reply.end() && it->is_string()) {
      util::secure_zero(it->get_ref<std::string&>());
    }
  }
  return credentials;
}

bool install_credentials_complete(const InstallCredentials& c) {
  if (c.install_id.empty() || c.token.empty()) return false;
  // Read as unsigned, so that bytes from 0x80 up are not taken for negative numbers below 0x20. A
  // line break in the token would otherwise end the header early.
  for (const unsigned char ch : c.token) {
    if (ch < 0x20 || ch == 0x7F) return false;
  }
  return true;
}

TelemetryResult<net::HttpResponse> api_send(const TelemetryConfig& config, std::string_view method,
                                            std::string_view path, std::string_view body, std::string_view token) {
  net::HttpOptions options;
  options.header_timeout = config.timeout;
  options.body_timeout = config.timeout;
  options.user_agent = telemetry_user_agent();
  options.ca_file = config.ca_file;
  options.max_body_bytes = kReplyMaxBytes;

  net::HttpRequest request;
  request.method = std::string(method);
  request.url = config.base + std::string(path);
  request.headers.push_back({"Content-Type", "application/json"});
  if (!token.empty()) {
    net::HttpHeader authorization{"Authorization", "Bearer "};
    authorization.value.append(token);
    request.headers.push_back(std::move(authorization));
  }
  request.body = body;

  auto response = net::http_send(options, request);
  // Wiped before the result is looked at, so that the failure paths drop the header's token too.
  for (auto& h : request.headers) util::secure_zero(h.value);
  if (!response) return std::unexpected(TelemetryError{TelemetryError::Network{std::move(response.error())}});
  // A 404 or 503 becomes Status with the full address, while a 204 or 304 goes back to the caller
  // as a reply.
  if (response->status >= 400 && response->status <= 599) {
    return std::unexpected(TelemetryError{TelemetryError::Status{response->status, request.url}});
  }
  return std::move(*response);
}

// The empty token makes api_send leave out the Authorization header. Success means only that the
// reply was JSON, so the caller still has to check that the credentials are complete.
TelemetryResult<InstallCredentials> telemetry_register(const TelemetryConfig& config, const SharedValues& shared) {
  auto reply = api_send(config, "POST", kRegisterPath, registration_body(shared), "");
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto credentials = registration_reply_read(reply->body);
  // The raw reply also contains the token; by now the credentials have their own copy, and the
  // wipe happens for a bad reply as well.
  util::secure_zero(reply->body);
  return credentials;
}

TelemetryResult<void> telemetry_profile_send(const TelemetryConfig& config, const SharedValues& shared,
                                             const db::Settings& settings, std::string_view token) {
  auto reply = api_send(config, "PUT", kProfilePath, profile_body(shared, settings), token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

TelemetryResult<void> telemetry_ping_send(const TelemetryConfig& config, const SharedValues& shared,
                                          const UsageCounters& counters, std::string_view token) {
  auto reply = api_send(config, "POST", kPingPath, ping_body(shared, counters), token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// One call sends one batch: with 120 reports waiting, three successful calls return 50, 50 and 20.
TelemetryResult<std::size_t> telemetry_errors_upload(const TelemetryConfig& config, const SharedValues& shared,
                                                     db::Db& db, std::string_view token) {
  auto rows = db::telemetry_errors_pending(db, kErrorBatchMax);
  if (!rows) return std::unexpected(TelemetryError{TelemetryError::Database{std::move(rows.error())}});
  if (rows->empty()) return std::size_t{0};
  auto reply = api_send(config, "POST", kErrorsPath, errors_body(shared, *rows), token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The ids come from the rows just sent, not from a second query, so a report queued during the
  // upload stays waiting.
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.id);
  if (auto marked = db::telemetry_errors_mark_sent(db, ids); !marked) {
    return std::unexpected(TelemetryError{TelemetryError::Database{std::move(marked.error())}});
  }
  return rows->size();
}

}  // namespace vq::telemetry
