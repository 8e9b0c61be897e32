/*
 * Opens one pending envío at DEHú and records the result locally. The command checks its
 * arguments, fills an AcceptRun and waits for the turn of that identificador; accept_with_turn
 * then refuses repeats and finds the target and the item. accept_access makes the access on the
 * blocking pool, after a fresh check of the holder when the stored item has no origin code, and
 * accept_record stores the outcome and replies. The shared run carries the reply and the held turn
 * through these callbacks, so a later call for the same envío finds what this one left.
 */
#include "commands/dehu_accept.hpp"

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "commands/command_helpers.hpp"
#include "commands/dehu.hpp"
#include "commands/dehu_paths.hpp"
#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db/dehu_status.hpp"
#include "db/settings.hpp"
#include "dehu/check.hpp"
#include "platform/identity.hpp"
#include "sync/marks_sync.hpp"
#include "util/clock.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"

namespace vq::commands {

namespace fs = std::filesystem;

// ------------------------------------------------------------ dehu_comparecer

std::optional<AcceptFolder> accept_folder(const std::optional<std::string>& chosen_folder,
                                          const std::string& docs_dir) {
  // A blank chosen folder counts as none, so the configured docs_dir takes over; with both blank
  // there is no folder and the caller replies kNoFolderText. The flag tells the access whether the
  // user picked the folder.
  if (chosen_folder && !blank(*chosen_folder)) return AcceptFolder{*chosen_folder, true};
  if (blank(docs_dir)) return std::nullopt;
  return AcceptFolder{docs_dir, false};
}

// Joins the parts left after docs_dir with "/": the parts "2027" and "a.pdf" give "2027/a.pdf".
// With a blank docs_dir, a document outside it, or nothing left after it, the full path is
// returned.
std::string download_rel_path(const std::string& docs_dir, const fs::path& document) {
  std::string full = text_of(document);
  if (blank(docs_dir)) return full;
  const auto rest = rest_after(docs_dir, full);
  if (!rest || rest->empty()) return full;
  std::string out;
  for (const auto part : *rest) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// For failures after the access itself succeeded: the text must tell the user that the opening
// counts and where the document lies, not just that something failed.
std::string accepted_but_not_recorded_text(const fs::path& documento, std::string_view cause) {
  return "DEHú ya ha registrado la apertura y el documento está guardado en " + quoted_path(text_of(documento)) +
         ", pero no se ha podido anotar en este equipo: " + std::string(cause);
}

// All three keys are present in every reply; a missing justificante or nota is null, not left out.
json::Json comparecencia_result_json(const dehu::ComparecenciaOutcome& outcome) {
  json::Json o = json::Json::object();
  o["documento"] = text_of(outcome.documento);
  o["justificante"] = outcome.justificante ? json::Json(text_of(*outcome.justificante)) : json::Json(nullptr);
  o["nota"] = outcome.nota ? json::Json(*outcome.nota) : json::Json(nullptr);
  return o;
}

// Writes the local records step by step and ends at the first failure, without undoing the steps
// before it. The acceso comes first because accept_with_turn looks for it: once it is stored, a
// failure further down cannot lead to a second opening.
std::expected<void, std::string> comparecencia_record(db::Db& db, vault::VaultState& vault_state,
                                                      const std::string& holder_key, const std::string& identificador,
                                                      const db::DehuItem& item, const dehu::DehuTarget& target,
                                                      const dehu::ComparecenciaOutcome& outcome, std::int64_t now,
                                                      const std::string& identity, const std::string& docs_dir) {
  const auto failed = [&](std::string_view cause) {
    return std::unexpected(accepted_but_not_recorded_text(outcome.documento, cause));
  };
  const std::string documento = text_of(outcome.documento);
  // Filled by position, so the order must follow the fields of DehuAcceso. Absent optional values
  // are stored as empty texts.
  db::DehuAcceso acceso{identificador,
                        holder_key,
                        target.nif,
                        std::string(db::dehu_tipo_name(item.tipo)),
                        item.concepto,
                        now,
                        identity,
                        outcome.via,
                        outcome.fecha_evento.value_or(""),
                        documento,
                        outcome.justificante ? text_of(*outcome.justificante) : std::string(),
                        outcome.nota.value_or("")};
  if (auto r = db::dehu_acceso_record(db, acceso); !r) return failed(r.error().display());

  // The call that records the realizada also takes a search date and error. The holder's existing
  // ones are passed back, so that this access does not pose as a new search: with a stored
  // checked_at of 1000 and now at 5000, 1000 is passed. Only a holder without records gets now and
  // no error.
  auto records = db::dehu_local_records_load(db, {holder_key});
  if (!records) return failed(records.error().display());
  std::int64_t checked_at = now;
  std::optional<std::string> search_error;
  if (!records->empty()) {
    checked_at = records->front().checked_at;
    search_error = records->front().error;
  }
  db::Realizada realizada = dehu::comparecencia_realizada(item, target);
  // Set to the requested identificador so that the realizada and the download result below share
  // one key.
  realizada.identificador = identificador;
  if (auto r = db::dehu_realizadas_record_search(db, holder_key, {realizada}, checked_at, search_error); !r)
    return failed(r.error().display());
  if (auto r = db::dehu_realizada_download_result(db, holder_key, identificador, documento, outcome.nota, now); !r)
    return failed(r.error().display());
  db::DownloadMark mark{identificador, target.nif, download_rel_path(docs_dir, outcome.documento), now, identity};
  if (auto r = db::dehu_downloads_upsert(db, {mark}); !r) return failed(r.error().display());
  if (auto r = db::dehu_seen_set_archived_own(db, {db::ArchiveItem{identificador, holder_key}}, true, identity); !r)
    return failed(r.error().display());
  if (auto r = sync::dehu_downloads_sync_locked(db, vault_state); !r) return failed(r.error());
  // The lock covers both the test and the merge, so the open vault cannot change between them for
  // others who take this mutex. A closed vault is no failure: the marks are already stored
  // locally.
  std::lock_guard lock(vault_state.mutex);
  if (vault_state.open) {
    if (auto r = sync::dehu_seen_sync(db, *vault_state.open); !r)
      return failed(CommandError::from(std::move(r.error())).display());
  }
  return {};
}

namespace {

// What one run needs across its callbacks, filled in stages: the command sets the handles,
// arguments and reply, the granted turn comes next, and accept_with_turn sets the rest.
struct AcceptRun {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<vault::VaultState> vault_state;
  std::shared_ptr<const dehu::DehuClient> client;
  std::string holder_key;
  std::string identificador;
  std::optional<std::string> chosen_folder;
  KeyedTurns::Held turn;  // let go when the run ends, after its reply (members go in reverse order)
  Reply reply;
  // Kept beside folder because the download mark is made relative to the configured directory even
  // when the user chose another folder.
  std::string docs_dir;
  AcceptFolder folder;
  dehu::DehuTarget target;
  db::DehuItem item;
};
using Run = std::shared_ptr<AcceptRun>;

// Returns a copy, so the item outlives the status it was found in.
std::optional<db::DehuItem> item_find(const db::DehuStatus& status, std::string_view identificador) {
  for (const auto& item : status.items)
    if (item.identificador == identificador) return item;
  return std::nullopt;
}

// Takes the run over, so that it ends here, after its reply, and lets its turn
// go then (not whenever the pool drops the callback that held it).
void accept_record(Run run,  // NOLINT(performance-unnecessary-value-param): taken over, to end here
                   const dehu::ComparecenciaOutcome& outcome) {
  // Marked before anything is recorded, so that if the database writes fail, a later call is still
  // refused by the opened test in accept_with_turn.
  KeyedTurns::global().mark_opened(run->identificador);
  const std::int64_t now = util::system_time_unix_seconds();
  const std::string identity = platform::current_user_identity();
  auto recorded = comparecencia_record(*run->db, *run->vault_state, run->holder_key, run->identificador, run->item,
                                       run->target, outcome, now, identity, run->docs_dir);
  if (!recorded) return run->reply.failure(std::move(recorded.error()));
  run->reply.success(comparecencia_result_json(outcome));
}

// The worker gets its own copies of the item, folder and target and never touches the run; the
// completion callback keeps the run, and with it the turn, alive until the access is done.
void accept_access(Run run) {
  auto client = run->client;
  run_on_blocking_pool<std::expected<dehu::ComparecenciaOutcome, std::string>>(
      [client, item = run->item, folder = run->folder, target = run->target]() {
        return dehu::comparecencia_blocking(*client, item, folder.folder, target, folder.own,
                                            util::system_time_unix_seconds());
      },
      [run](std::expected<dehu::ComparecenciaOutcome, std::string> done) mutable {
        // A failed access leaves no opened mark and no acceso, so the user may try again.
        if (!done) return run->reply.failure(std::move(done.error()));
        accept_record(std::move(run), *done);
      });
}

// Must run with the turn held: without it, two calls could both pass the repeat tests before
// either had recorded its access. Every local refusal comes before the first query to the service.
void accept_with_turn(Run run) {
  db::Db& db = *run->db;
  auto settings = db::settings_load(db);
  if (!settings) return run->reply.failure(settings.error().display());
  run->docs_dir = settings->dehu_docs_dir;
  auto folder = accept_folder(run->chosen_folder, run->docs_dir);
  if (!folder) return run->reply.failure(std::string(kNoFolderText));
  run->folder = std::move(*folder);

  // Compared by identificador alone, so an access recorded under another holder key also refuses
  // this one.
  auto accesos = db::dehu_accesos_list(db);
  if (!accesos) return run->reply.failure(accesos.error().display());
  for (const auto& a : *accesos)
    if (a.identificador == run->identificador) return run->reply.failure(std::string(kAlreadyOpenedText));
  // Catches an access made earlier whose acceso could not be stored.
  if (KeyedTurns::global().opened(run->identificador)) return run->reply.failure(std::string(kAlreadyOpenedText));

  const std::vector<std::string> holder_keys{run->holder_key};
  auto resolved = dehu::dehu_targets_resolve(db, holder_keys);
  if (!resolved) return run->reply.failure(std::move(resolved.error()));
  if (resolved->targets.empty()) return run->reply.failure(std::string(kNoTargetText));
  run->target = std::move(resolved->targets.front());

  auto stored = db::dehu_status_by_key(db, run->holder_key);
  if (!stored) return run->reply.failure(stored.error().display());
  // A holder without a stored status is treated like one whose status lacks the item.
  std::optional<db::DehuItem> item = *stored ? item_find(**stored, run->identificador) : std::nullopt;
  if (!item) return run->reply.failure(std::string(kNotStoredPendingText));
  run->item = std::move(*item);
  if (!run->item.codigo_origen.empty()) return accept_access(std::move(run));

  // The stored item lacks its origin code: the holder is checked again first.
  auto client = run->client;
  run_on_blocking_pool<db::DehuStatus>(
      [client, target = run->target]() { return dehu::dehu_check_target(*client, target); },
      [run](std::expected<db::DehuStatus, std::string> fresh) mutable {
        // This is a failure of the pool task; a check that the service refused arrives as a status
        // with its error set.
        if (!fresh) return run->reply.failure(std::move(fresh.error()));
        // What is stored keeps the last known items when this check failed;
        // the envío is looked up in the fresh answer alone.
        auto before = db::dehu_status_by_key(*run->db, run->holder_key);
        if (!before) return run->reply.failure(before.error().display());
        // The fresh status is passed without a move because the lookup below still reads it.
        if (auto stored = db::dehu_status_upsert(*run->db, db::dehu_status_keeping_known(*fresh, *before)); !stored)
          return run->reply.failure(stored.error().display());
        auto item = item_find(*fresh, run->identificador);
        if (!item) return run->reply.failure(std::string(kNotPendingText));
        run->item = std::move(*item);
        // Goes straight to the access: the turn is still held, so the repeat tests made earlier
        // remain valid.
        accept_access(std::move(run));
      });
}

}  // namespace

void dehu_comparecer_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto holder_key = arg_text(call, "clave");
  if (!holder_key) return call.reply.failure(holder_key.error());
  auto identificador = arg_text(call, "identificador");
  if (!identificador) return call.reply.failure(identificador.error());
  auto confirmo = arg_text(call, "confirmo");
  if (!confirmo) return call.reply.failure(confirmo.error());
  auto chosen_folder = arg_optional_path(call, "carpeta");
  if (!chosen_folder) return call.reply.failure(chosen_folder.error());
  // The caller must repeat the identificador exactly, so "A1" does not confirm "a1". This stands
  // before any turn or query because the opening is registered at DEHú.
  if (*confirmo != *identificador) return call.reply.failure(std::string(kNoConfirmationText));

  auto run = std::make_shared<AcceptRun>();
  run->db = *db;
  run->vault_state = *vault_state;
  run->client = dehu_service_client(call);
  run->holder_key = std::move(*holder_key);
  run->identificador = std::move(*identificador);
  run->chosen_folder = std::move(*chosen_folder);
  // From here on replies go through the run; the argument failures above still needed the call's
  // own reply.
  run->reply = std::move(call.reply);
  // One run per envío at a time: a second call waits here and then finds the
  // first one's access.
  std::string key = run->identificador;
  KeyedTurns::global().acquire(std::move(key), [run](KeyedTurns::Held turn) mutable {
    // Moved into the run because a turn local to this callback would be let go on return, while
    // the access may still be running on the pool.
    run->turn = std::move(turn);
    accept_with_turn(std::move(run));
  });
}

}  // namespace vq::commands
