// The notification-watch commands: the pending-items check of a list of
// holders (asynchronous), the summary behind the pending badge, and archiving
// items (shared with the other PCs through the vault's seen-marks file).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/call.hpp"
#include "db/cert_meta.hpp"
#include "db/clients.hpp"
#include "db/dehu_seen.hpp"
#include "db/dehu_status.hpp"
#include "dehu/config.hpp"
#include "dehu/targets.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct VaultState;
}

namespace vq::commands {

// A stored refusal with one of these codes, at most this old (or dated in the
// future), answers a forced check without a query.
inline constexpr std::int64_t kRecentRefusalSeconds = 604'799;

// The service client of the notification commands: the one registered as a
// shared state of the application (the test harness points it at a mock),
// else the build's addresses with the certificate stores as signer.
std::shared_ptr<const dehu::DehuClient> dehu_service_client(const CommandCall& call);

// The force rule: the stored status carries the refusal code 4102 or 4103 and
// was checked at most kRecentRefusalSeconds before now.
bool dehu_refusal_recent(const db::DehuStatus& stored, std::int64_t now);

// The statuses of one dehu_check: the resolver's failed statuses, then the
// reused stored ones, then the fresh ones, each group in target order.
struct DehuCheckPlan {
  std::vector<db::DehuStatus> failed;
  std::vector<db::DehuStatus> reused;
  std::vector<dehu::DehuTarget> query;
};

// Splits resolved targets by the force rule, looking up each stored status.
DehuCheckPlan dehu_check_plan(db::Db& db, dehu::ResolvedTargets resolved, bool force, std::int64_t now);

// Stores each fresh status in order; the first failure ends it with the
// database text (the statuses before it stay stored). Then the reply array.
std::expected<json::Json, std::string> dehu_check_finish(db::Db& db, DehuCheckPlan plan,
                                                         std::vector<db::DehuStatus> fresh);

// "dehu_check" {fingerprints, force}: runs as a task; the queries run on the
// blocking pool, one holder after another.
void dehu_check_command(CommandCall&& call);

struct DehuSummary {
  std::uint64_t checked = 0;
  std::uint64_t with_pending = 0;
  std::uint64_t pending = 0;
  std::uint64_t errors = 0;
  std::optional<std::int64_t> last_checked_at;

  bool operator==(const DehuSummary&) const = default;
};

// The figures over the statuses of watched holders: certificates whose
// metadata has dehu_enabled, and enabled clients that are not deleted. A
// failed status with last known items counts them (and as an error); the
// pending items are counted once per holder NIF and identificador, and
// with_pending counts holders (NIFs).
DehuSummary dehu_summary_compute(const std::vector<db::CertMeta>& meta, const std::vector<db::AgencyClient>& clients,
                                 const std::vector<db::DehuStatus>& statuses);
std::expected<DehuSummary, std::string> dehu_summary(db::Db& db);
json::Json dehu_summary_to_json(const DehuSummary& summary);

// "dehu_summary": no arguments.
void dehu_summary_command(CommandCall&& call);

// Stores one archive mark per item (now, this user) and, when a vault is
// open, merges the marks with the shared file. Replies the number of marks
// written to the local store.
std::expected<std::int64_t, std::string> dehu_archive(db::Db& db, vault::VaultState& vault_state,
                                                      const std::vector<db::ArchiveItem>& items, bool archived);

// "dehu_archive" {items: [[identificador, fingerprint], ...], archived}.
void dehu_archive_command(CommandCall&& call);

}  // namespace vq::commands
