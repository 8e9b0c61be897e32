// One telemetry pass: registers the installation when it has no token yet,
// sends the organisation profile, the usage report at most once a day per
// version, and up to 50 queued error reports. The core never starts a pass by
// itself; the telemetry commands do, on the blocking pool.
//
// Passes of one process run one after the other: two at once (the start-up
// sync and a user's report) could otherwise both register and leave one
// installation orphaned on the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/settings.hpp"
#include "store/store.hpp"
#include "telemetry/api.hpp"
#include "telemetry/config.hpp"
#include "telemetry/error.hpp"
#include "vault/state.hpp"

namespace vq::telemetry {

inline constexpr std::string_view kDisabledText = "desactivada";
inline constexpr std::string_view kUpToDateText = "al día";
inline constexpr std::string_view kPingSentText = "ping enviado";
inline constexpr std::int64_t kPingSkipSeconds = 86'399;

// The report is skipped when force is false, now - last ping <= 86,399 s (a
// time stamp in the future too) and the last report came from this version.
bool ping_skipped(const db::Settings& settings, std::int64_t now, bool force);

// The usage counters: the certificates of this PC's stores (the inventory
// without the vault; unreadable: none), those with 0 to 30 days left, those
// watched on the notification service, the pending items of every stored
// status without an error, the SHA-256 of the open vault's organisation, and
// whether a vault is open or configured. Never fails.
UsageCounters usage_counters(db::Db& db, vault::VaultState& vault_state, const store::StoreBackends& backends);
UsageCounters usage_counters(db::Db& db, vault::VaultState& vault_state);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// One pass. Success: "desactivada", "al día", or the notes "ping enviado" and
// "{n} informes enviados" joined by ", ". The first failing step ends the pass
// with its error; what earlier steps stored stays stored. Without a token and
// without a credential store that can keep one, the pass stops before
// registering (NoCredentialStore).
TelemetryResult<std::string> telemetry_run(const TelemetryConfig& config, db::Db& db, vault::VaultState& vault_state,
                                           bool force);

// telemetry_report: queues the report (telemetry_error_record decides whether
// it is kept); "en cola" when the user wrote no note, else the result of a
// pass without force, which sends it at once.
inline constexpr std::string_view kQueuedText = "en cola";
TelemetryResult<std::string> telemetry_report_blocking(const TelemetryConfig& config, db::Db& db,
                                                       vault::VaultState& vault_state, std::string_view kind,
                                                       std::string_view message, std::string_view context,
                                                       std::string_view user_note);

}  // namespace vq::telemetry
