/*
 * Searches the service for delivered items, downloads their documents and answers from the stored
 * rows, on demand or unattended. Both operations read the database first, hand the exchanges to
 * the blocking pool and record the results in the completion, which then calls `done`. The two
 * on-demand commands build their reply from the database after that recording, not from the
 * exchange results. The unattended command chains the same operations: plan, search, choice of
 * candidates, then one download per holder, with one AutoRun shared by the callbacks.
 */
#include "commands/dehu_realizadas.hpp"

#include <algorithm>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "commands/command_helpers.hpp"
#include "commands/dehu.hpp"
#include "commands/realizadas_reply.hpp"
#include "db/clients.hpp"
#include "db/db.hpp"
#include "db/settings.hpp"
#include "dehu/download.hpp"
#include "dehu/realizadas_reply.hpp"
#include "dehu/realizadas_search.hpp"
#include "dehu/targets.hpp"
#include "inventory/inventory.hpp"
#include "platform/identity.hpp"
#include "sync/marks_sync.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"

namespace vq::commands {

// ------------------------------------------------------------ the two operations

void realizadas_search(std::shared_ptr<const dehu::DehuClient> client, std::shared_ptr<db::Db> db,
                       std::vector<std::string> holder_keys, AsyncDone done) {
  auto resolved = dehu::dehu_targets_resolve(*db, holder_keys);
  if (!resolved) return done(std::unexpected(std::move(resolved.error())));
  // Holders that could not be resolved are recorded before the exchanges start, so their outcome
  // is stored even when the search job later fails. The targets are moved out only after this.
  if (auto failed = dehu::realizadas_search_record_failed(*db, resolved->failed); !failed)
    return done(std::unexpected(std::move(failed.error())));
  std::vector<dehu::DehuTarget> targets = std::move(resolved->targets);
  run_on_blocking_pool<std::vector<dehu::RealizadasSearchResult>>(
      [client = std::move(client), targets = std::move(targets)]() {
        return dehu::realizadas_search_blocking(*client, targets);
      },
      [db = std::move(db),
       done = std::move(done)](std::expected<std::vector<dehu::RealizadasSearchResult>, std::string> results) mutable {
        // When the job as a whole fails, nothing is recorded for the resolved targets and the
        // stored rows stay as they were.
        if (!results) return done(std::unexpected(std::move(results.error())));
        done(dehu::realizadas_search_record(*db, *results));
      });
}

void realizadas_download(std::shared_ptr<const dehu::DehuClient> client, std::shared_ptr<db::Db> db,
                         const std::string& holder_key, const std::vector<std::string>& identificadores,
                         AsyncDone done) {
  auto planned = dehu::realizadas_download_plan(*db, holder_key, identificadores);
  if (!planned) return done(std::unexpected(std::move(planned.error())));
  // With nothing to download, `done` gets success at once, inside this call and without an
  // exchange, so a caller must be ready for its callback to run before this function returns.
  if (planned->items.empty()) return done({});
  // The plan is shared because both closures need it: the job reads its target, items and folder,
  // and the completion records the results against it.
  auto plan = std::make_shared<dehu::DownloadPlan>(std::move(*planned));
  run_on_blocking_pool<std::vector<dehu::RealizadaDownloadResult>>(
      [client = std::move(client), plan]() {
        return dehu::realizada_download_blocking(*client, plan->target, plan->items, plan->docs_folder);
      },
      [db = std::move(db), plan,
       done = std::move(done)](std::expected<std::vector<dehu::RealizadaDownloadResult>, std::string> results) mutable {
        if (!results) return done(std::unexpected(std::move(results.error())));
        // One time and one identity for every result of the call.
        const std::int64_t now = util::system_time_unix_seconds();
        const std::string identity = platform::current_user_identity();
        done(dehu::realizadas_download_record(*db, *plan, *results, now, identity));
      });
}

// ------------------------------------------------------------ automatic plan

AutoPlan realizadas_auto_plan(const std::vector<std::string>& watched, const std::vector<db::DehuDownloadReply>& stored,
                              std::int64_t now) {
  AutoPlan plan;
  for (const auto& reply : stored) {
    // Keys are upper-cased here and in the lookup below, so a difference in case does not make a
    // holder look as if it had never been searched.
    plan.last_search[util::ascii_uppercase(reply.fingerprint)] = reply.checked_at;
    for (const auto& row : reply.items) plan.known.insert(row.item.identificador);
  }
  for (const auto& holder_key : watched) {
    // A holder without a stored search is due at once. With a last search at 100000, it is still
    // skipped at 172000 (72000 seconds later) and due at 172001.
    const auto last = plan.last_search.find(util::ascii_uppercase(holder_key));
    if (last == plan.last_search.end() || now - last->second >= kRealizadasAutoInterval)
      plan.holder_keys.push_back(holder_key);
  }
  return plan;
}

std::vector<std::string> realizadas_auto_candidates(const db::DehuDownloadReply& reply, std::int64_t now) {
  std::vector<std::string> out;
  for (const auto& row : reply.items) {
    // A row with a stored download error is passed over too, so an unattended run does not repeat
    // a failed download for as long as the error stays on the row.
    if (!row.file_path.empty() || row.download_error || row.shared_by) continue;
    // The limit itself is excluded: with now at 10000000 the limit is 7494400, so an item made
    // available at that second is left out and one at 7494401 is taken.
    if (row.item.puesta_disposicion_ts > now - kRealizadasAutoWindow) out.push_back(row.item.identificador);
  }
  return out;
}

// ------------------------------------------------------------ commands

namespace {

// Merges the shared download marks, adopts documents saved by other PCs
// (when asked), and reads the holder keys' stored replies.
std::expected<std::vector<db::DehuDownloadReply>, std::string> records_after(
    db::Db& db, vault::VaultState& vault_state, const std::vector<std::string>& holder_keys, bool adopt) {
  // The order matters: shared marks are merged first, then documents are adopted, and the rows are
  // read last so that they show the effect of both.
  if (auto merged = sync::dehu_downloads_sync_locked(db, vault_state); !merged)
    return std::unexpected(std::move(merged.error()));
  if (adopt) {
    // Only a failure matters here. The reply it builds is dropped because the rows are read again
    // below for the requested holders alone.
    if (auto built = dehu::realizadas_reply_build(db); !built) return std::unexpected(std::move(built.error()));
  }
  auto records = db::dehu_local_records_load(db, holder_keys);
  if (!records) return std::unexpected(records.error().display());
  return std::move(*records);
}

void send_records(Reply& reply, std::expected<std::vector<db::DehuDownloadReply>, std::string> records) {
  if (!records) return reply.failure(std::move(records.error()));
  reply.success_text(dehu_download_reply_json(*records));
}

}  // namespace

void dehu_realizadas_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto holder_keys = arg_text_list(call, "fingerprints");
  if (!holder_keys) return call.reply.failure(holder_keys.error());
  const auto refresh = arg_bool(call, "refresh");
  if (!refresh) return call.reply.failure(refresh.error());
  auto client = dehu_service_client(call);
  // The reply leaves the call here, so argument errors must be answered through `call.reply`
  // before this line and later ones through the shared pointer.
  auto reply = std::make_shared<Reply>(std::move(call.reply));

  // Everything the answer needs is captured by value, since this function returns while the search
  // is still running.
  auto finish = [db = *db, vault_state = *vault_state, holder_keys = *holder_keys,
                 reply](std::expected<void, std::string> searched) {
    if (!searched) return reply->failure(std::move(searched.error()));
    send_records(*reply, records_after(*db, *vault_state, holder_keys, true));
  };
  // Without a refresh the same closure runs immediately with a success value: stored rows are
  // merged, adopted and answered without contacting the service.
  if (!*refresh) return finish({});
  realizadas_search(client, *db, *holder_keys, std::move(finish));
}

void dehu_download_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto holder_key = arg_text(call, "fingerprint");
  if (!holder_key) return call.reply.failure(holder_key.error());
  auto ids = arg_text_list(call, "identificadores");
  if (!ids) return call.reply.failure(ids.error());
  auto client = dehu_service_client(call);
  auto reply = std::make_shared<Reply>(std::move(call.reply));

  realizadas_download(
      client, *db, *holder_key, *ids,
      [db = *db, vault_state = *vault_state, holder_key = *holder_key, reply](std::expected<void, std::string> done) {
        if (!done) return reply->failure(std::move(done.error()));
        // No adoption here: the marks are merged and the rows of this one holder are read back,
        // including those that were not asked for.
        send_records(*reply, records_after(*db, *vault_state, {holder_key}, false));
      });
}

namespace {

json::Json auto_reply(std::uint64_t searched, std::uint64_t new_items, std::uint64_t downloaded) {
  json::Json o = json::Json::object();
  o["searched"] = searched;
  o["new_items"] = new_items;
  o["downloaded"] = downloaded;
  return o;
}

// State of one automatic run. Each callback holds the shared pointer, which keeps the run alive
// until its last step. The steps follow one another, each started from the completion of the one
// before, so the counters have no lock.
struct AutoRun {
  std::shared_ptr<const dehu::DehuClient> client;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<vault::VaultState> vault_state;
  std::shared_ptr<Reply> reply;
  std::int64_t now = 0;
  std::uint64_t searched = 0;
  std::uint64_t new_items = 0;
  std::uint64_t downloaded = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> downloads;  // holder key, candidates
  // Index of the next entry of `downloads`; it moves on before that entry's download starts.
  std::size_t next = 0;
};

// How many of the candidates now have a saved file on this PC.
std::uint64_t saved_count(db::Db& db, const std::string& holder_key, const std::vector<std::string>& candidates) {
  // Candidates had no file path when they were chosen, so a path found now means a document saved
  // since then: three candidates of which two have a path count as 2. A failed read counts as 0
  // and does not stop the run.
  auto records = db::dehu_local_records_load(db, {holder_key});
  if (!records) return 0;
  std::uint64_t n = 0;
  for (const auto& reply : *records)
    for (const auto& row : reply.items)
      if (!row.file_path.empty() &&
          std::find(candidates.begin(), candidates.end(), row.item.identificador) != candidates.end())
        ++n;
  return n;
}

// The downloads one holder after another, then the last merge and the reply.
void auto_next(const std::shared_ptr<AutoRun>& run) {
  if (run->next < run->downloads.size()) {
    // The index advances first, because the callback may run before realizadas_download returns,
    // and it would otherwise take the same holder again.
    auto& [holder_key, candidates] = run->downloads[run->next++];
    realizadas_download(run->client, run->db, holder_key, candidates,
                        [run, holder_key = holder_key, candidates = candidates](std::expected<void, std::string> done) {
                          // A holder whose downloads fail as a whole is left for the next run.
                          if (done) run->downloaded += saved_count(*run->db, holder_key, candidates);
                          // Called after success and failure alike, so one holder's error does not
                          // keep the remaining ones from their turn.
                          auto_next(run);
                        });
    return;
  }
  // Reached once, after the last holder or at once when there are no downloads. A failed merge
  // turns the whole reply into an error, though documents already saved stay recorded.
  if (auto merged = sync::dehu_downloads_sync_locked(*run->db, *run->vault_state); !merged)
    return run->reply->failure(std::move(merged.error()));
  run->reply->success(auto_reply(run->searched, run->new_items, run->downloaded));
}

// Two kinds of holder share one list: certificates, by fingerprint, and then clients, by the
// status key made from their NIF. A certificate must be on this machine and have metadata with the
// watch enabled; missing metadata counts as not enabled. The plan keeps this order.
std::expected<std::vector<std::string>, std::string> watched_claves(db::Db& db) {
  std::vector<std::string> out;
  auto rows = inventory::certificate_inventory(db);
  if (!rows) return std::unexpected(CommandError::from(std::move(rows.error())).display());
  for (const auto& row : *rows)
    if (row.on_this_machine && row.meta && row.meta->dehu_enabled) out.push_back(row.fingerprint);
  auto clients = db::dehu_clients_select(db, false);
  if (!clients) return std::unexpected(clients.error().display());
  for (const auto& c : *clients)
    if (c.enabled) out.push_back(db::client_status_key(c.nif));
  return out;
}

}  // namespace

void dehu_realizadas_auto_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto run = std::make_shared<AutoRun>();
  run->client = dehu_service_client(call);
  run->db = *db;
  run->vault_state = *vault_state;
  run->reply = std::make_shared<Reply>(std::move(call.reply));
  // One time serves the whole run: it decides which holders are due and later which items are
  // recent enough to download, however long the search takes.
  run->now = util::system_time_unix_seconds();

  auto watched = watched_claves(*run->db);
  if (!watched) return run->reply->failure(std::move(watched.error()));
  auto stored = db::dehu_local_records_load(*run->db, {});
  if (!stored) return run->reply->failure(stored.error().display());
  // The plan has to be made before the search. Taken afterwards, its known identificadores would
  // include the new items, and none of them would be counted as new.
  auto plan = std::make_shared<AutoPlan>(realizadas_auto_plan(*watched, *stored, run->now));
  stored->clear();
  run->searched = plan->holder_keys.size();
  // When no holder is due, the run ends here with zeros, without a search, a merge or a download.
  if (plan->holder_keys.empty()) return run->reply->success(auto_reply(0, 0, 0));

  // The search receives a copy of the holder keys, because the callback still needs the plan's own
  // list to read the records back.
  realizadas_search(run->client, run->db, plan->holder_keys, [run, plan](std::expected<void, std::string> searched) {
    if (!searched) return run->reply->failure(std::move(searched.error()));
    auto records = records_after(*run->db, *run->vault_state, plan->holder_keys, true);
    if (!records) return run->reply->failure(std::move(records.error()));
    run->new_items = dehu::realizadas_new_filter(*records, plan->known);
    auto settings = db::settings_load(*run->db);
    if (!settings) return run->reply->failure(settings.error().display());
    // Automatic download needs both the setting and a folder that is not blank. Otherwise the run
    // still succeeds and reports what the search found, with 0 downloaded.
    if (!settings->dehu_auto_download || util::trim_white_space(settings->dehu_docs_dir).empty())
      return run->reply->success(auto_reply(run->searched, run->new_items, 0));
    for (const auto& reply : *records) {
      // The records cover just the holders searched in this run, so a document left behind is
      // considered again only when its holder is next due.
      auto candidates = realizadas_auto_candidates(reply, run->now);
      if (!candidates.empty()) run->downloads.emplace_back(reply.fingerprint, std::move(candidates));
    }
    auto_next(run);
  });
}

}  // namespace vq::commands
