#include "commands/dehu.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "commands/command_helpers.hpp"
#include "db/db.hpp"
#include "dehu/check.hpp"
#include "dehu/error.hpp"
#include "dehu/store_signer.hpp"
#include "platform/identity.hpp"
#include "sync/marks_sync.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"

// The items argument of dehu_archive: each element exactly two texts.
template <>
struct vq::json::JsonRead<vq::db::ArchiveItem> {
  static Read<vq::db::ArchiveItem> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2) {
      return std::unexpected(
          JsonError{"invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2", {}, {}});
    }
    auto identificador = JsonRead<std::string>::read(v[0]);
    if (!identificador) return std::unexpected(identificador.error());
    auto fingerprint = JsonRead<std::string>::read(v[1]);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return vq::db::ArchiveItem{std::move(*identificador), std::move(*fingerprint)};
  }
};

namespace vq::commands {

std::shared_ptr<const dehu::DehuClient> dehu_service_client(const CommandCall& call) {
  if (auto registered = optional_state<dehu::DehuClient>(call)) return registered;
  return std::make_shared<const dehu::DehuClient>(dehu::dehu_client_default());
}

// ------------------------------------------------------------ dehu_check

bool dehu_refusal_recent(const db::DehuStatus& stored, std::int64_t now) {
  if (!stored.error) return false;
  // A stored status keeps its error as the display text only (so do its
  // table and the replies): the code is read back from there.
  const auto code = dehu::dehu_error_code(*stored.error);
  if (!code || (*code != "4102" && *code != "4103")) return false;
  // A check dated in the future counts as recent.
  return stored.checked_at >= now || now - stored.checked_at <= kRecentRefusalSeconds;
}

DehuCheckPlan dehu_check_plan(db::Db& db, dehu::ResolvedTargets resolved, bool force, std::int64_t now) {
  DehuCheckPlan plan;
  plan.failed = std::move(resolved.failed);
  for (auto& target : resolved.targets) {
    if (force) {
      auto stored = db::dehu_status_by_key(db, target.holder_key);  // a failed lookup counts as none
      if (stored && *stored && dehu_refusal_recent(**stored, now)) {
        plan.reused.push_back(std::move(**stored));
        continue;
      }
    }
    plan.query.push_back(std::move(target));
  }
  return plan;
}

std::expected<json::Json, std::string> dehu_check_finish(db::Db& db, DehuCheckPlan plan,
                                                         std::vector<db::DehuStatus> fresh) {
  for (auto& status : fresh) {
    // A failed check keeps what the last good one knew.
    if (status.error) {
      auto stored = db::dehu_status_by_key(db, status.fingerprint);
      if (!stored) return std::unexpected(stored.error().display());
      // The stored items carry their archive marks, as the reply does.
      status = db::dehu_status_keeping_known(std::move(status), *stored);
    }
    if (auto stored = db::dehu_status_upsert(db, status); !stored) return std::unexpected(stored.error().display());
  }
  json::Json out = json::Json::array();
  for (const auto* group : {&plan.failed, &plan.reused, &fresh}) {
    for (const auto& status : *group) out.push_back(db::dehu_status_to_json(status));
  }
  return out;
}

void dehu_check_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto holder_keys = arg_text_list(call, "fingerprints");
  if (!holder_keys) return call.reply.failure(holder_keys.error());
  const auto force = arg_bool(call, "force");
  if (!force) return call.reply.failure(force.error());
  auto client = dehu_service_client(call);

  const std::int64_t now = util::system_time_unix_seconds();
  auto resolved = dehu::dehu_targets_resolve(**db, *holder_keys);
  if (!resolved) return call.reply.failure(std::move(resolved.error()));
  DehuCheckPlan plan = dehu_check_plan(**db, std::move(*resolved), *force, now);

  // The queries, one holder after another, and the storing of their results.
  reply_from_blocking_pool(std::move(call.reply), [client, db = *db, plan = std::move(plan)]() mutable -> BodyResult {
    std::vector<dehu::DehuTarget> query = std::move(plan.query);
    plan.query.clear();
    auto fresh = dehu::dehu_check_all(*client, query);
    query.clear();
    return dehu_check_finish(*db, std::move(plan), std::move(fresh));
  });
}

// ------------------------------------------------------------ dehu_summary

DehuSummary dehu_summary_compute(const std::vector<db::CertMeta>& meta, const std::vector<db::AgencyClient>& clients,
                                 const std::vector<db::DehuStatus>& statuses) {
  std::unordered_set<std::string> watched;
  for (const auto& m : meta)
    if (m.dehu_enabled) watched.insert(m.fingerprint);
  for (const auto& c : clients)
    if (c.enabled && !c.deleted) watched.insert(db::client_status_key(c.nif));

  // One holder per NIF: the certificates of a company's representatives and
  // a renewed certificate list the same notifications, each counted once.
  struct Holder {
    std::unordered_set<std::string> listed;  // identificadores
    std::uint64_t unseen = 0;
    std::uint64_t counted = 0;  // from the totals of statuses without items
  };
  std::map<std::string, Holder> holders;
  DehuSummary s;
  for (const auto& status : statuses) {
    if (!watched.contains(util::ascii_uppercase(status.fingerprint))) continue;
    ++s.checked;
    if (!s.last_checked_at || status.checked_at > *s.last_checked_at) s.last_checked_at = status.checked_at;
    if (status.error) ++s.errors;
    // A failed check still tells what the last good one knew.
    if (status.error && !status.known_at) continue;
    const std::string_view nif = util::trim_white_space(status.nif);
    Holder& h = holders[util::ascii_uppercase(nif.empty() ? std::string_view(status.fingerprint) : nif)];
    if (status.items.empty()) {
      h.counted = std::max(h.counted, status.notificaciones + status.comunicaciones);
    } else {
      for (const auto& item : status.items)
        if (h.listed.insert(item.identificador).second && !item.seen) ++h.unseen;
    }
  }
  for (const auto& [nif, h] : holders) {
    const std::uint64_t pending = h.listed.empty() ? h.counted : h.unseen;
    s.pending += pending;
    s.with_pending += pending > 0 ? 1 : 0;
  }
  return s;
}

std::expected<DehuSummary, std::string> dehu_summary(db::Db& db) {
  auto meta = db::cert_meta_select(db);
  if (!meta) return std::unexpected(meta.error().display());
  auto clients = db::dehu_clients_select(db, false);
  if (!clients) return std::unexpected(clients.error().display());
  auto statuses = db::dehu_status_load_all(db);
  if (!statuses) return std::unexpected(statuses.error().display());
  return dehu_summary_compute(*meta, *clients, *statuses);
}

json::Json dehu_summary_to_json(const DehuSummary& s) {
  json::Json o = json::Json::object();
  o["checked"] = s.checked;
  o["with_pending"] = s.with_pending;
  o["pending"] = s.pending;
  o["errors"] = s.errors;
  o["last_checked_at"] = s.last_checked_at ? json::Json(*s.last_checked_at) : json::Json(nullptr);
  return o;
}

void dehu_summary_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto summary = dehu_summary(**db);
  if (!summary) return call.reply.failure(std::move(summary.error()));
  call.reply.success(dehu_summary_to_json(*summary));
}

// ------------------------------------------------------------ dehu_archive

std::expected<std::int64_t, std::string> dehu_archive(db::Db& db, vault::VaultState& vault_state,
                                                      const std::vector<db::ArchiveItem>& items, bool archived) {
  const std::string identity = platform::current_user_identity();
  // The user's own choice replaces the item's mark even when it follows the
  // one before within the same second (archived and at once restored).
  auto written = db::dehu_seen_set_archived_own(db, items, archived, identity);
  if (!written) return std::unexpected(written.error().display());
  std::lock_guard lock(vault_state.mutex);
  if (vault_state.open) {
    // The local marks stay stored when the shared file cannot be merged; they
    // reach it with the next pass that succeeds.
    if (auto shared = sync::dehu_seen_sync(db, *vault_state.open); !shared)
      return std::unexpected(CommandError::from(std::move(shared.error())).display());
  }
  return *written;
}

void dehu_archive_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto items = arg<std::vector<db::ArchiveItem>>(call, "items");
  if (!items) return call.reply.failure(items.error());
  auto archived = arg_bool(call, "archived");
  if (!archived) return call.reply.failure(archived.error());
  auto written = dehu_archive(**db, **vault_state, *items, *archived);
  if (!written) return call.reply.failure(std::move(written.error()));
  call.reply.success(json::Json(*written));
}

}  // namespace vq::commands
