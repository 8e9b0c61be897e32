#include "commands/dehu_accept.hpp"

#include <sys/stat.h>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "commands/command_helpers.hpp"
#include "commands/dehu.hpp"
#include "commands/runtime.hpp"
#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db/dehu_status.hpp"
#include "db/settings.hpp"
#include "dehu/check.hpp"
#include "dehu/receipts.hpp"
#include "dehu/saved_docs.hpp"
#include "platform/identity.hpp"
#include "platform/opener.hpp"
#include "sync/marks_sync.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"

namespace vq::commands {

namespace fs = std::filesystem;

namespace {

fs::path path_of(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string text_of(const fs::path& path) { return util::utf8_lossy(path.string()); }

bool blank(std::string_view text) { return util::trim_white_space(text).empty(); }

// The components of a POSIX path: "/" separates, empty and "." components
// are dropped, ".." is kept as it is. The flag says whether it is absolute.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
Components components(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return c;
}

// The rest of `path` after `folder` when it begins with it; none otherwise.
std::optional<std::vector<std::string_view>> rest_after(std::string_view folder, std::string_view path) {
  const Components f = components(folder), p = components(path);
  if (f.absolute != p.absolute || f.parts.size() > p.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < f.parts.size(); ++i)
    if (f.parts[i] != p.parts[i]) return std::nullopt;
  return std::vector<std::string_view>(p.parts.begin() + static_cast<std::ptrdiff_t>(f.parts.size()), p.parts.end());
}

}  // namespace

// ------------------------------------------------------------ dehu_comparecer

std::optional<AcceptFolder> accept_folder(const std::optional<std::string>& carpeta, const std::string& docs_dir) {
  if (carpeta && !blank(*carpeta)) return AcceptFolder{*carpeta, true};
  if (blank(docs_dir)) return std::nullopt;
  return AcceptFolder{docs_dir, false};
}

std::string download_rel_path(const std::string& docs_dir, const fs::path& document) {
  const std::string full = text_of(document);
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

std::string accepted_but_not_recorded_text(const fs::path& documento, std::string_view cause) {
  return "DEHú ya ha registrado la apertura y el documento está guardado en " + text_of(documento) +
         ", pero no se ha podido anotar en este equipo: " + std::string(cause);
}

json::Json comparecencia_result_json(const dehu::ComparecenciaOutcome& outcome) {
  json::Json o = json::Json::object();
  o["documento"] = text_of(outcome.documento);
  o["justificante"] = outcome.justificante ? json::Json(text_of(*outcome.justificante)) : json::Json(nullptr);
  o["nota"] = outcome.nota ? json::Json(*outcome.nota) : json::Json(nullptr);
  return o;
}

std::expected<void, std::string> comparecencia_record(db::Db& db, vault::VaultState& vault_state,
                                                      const std::string& clave, const std::string& identificador,
                                                      const db::DehuItem& item, const dehu::DehuTarget& target,
                                                      const dehu::ComparecenciaOutcome& outcome, std::int64_t now,
                                                      const std::string& identity, const std::string& docs_dir) {
  const auto failed = [&](std::string_view cause) {
    return std::unexpected(accepted_but_not_recorded_text(outcome.documento, cause));
  };
  const std::string documento = text_of(outcome.documento);
  db::DehuAcceso acceso{identificador,
                        clave,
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

  auto records = db::dehu_local_records_load(db, {clave});
  if (!records) return failed(records.error().display());
  std::int64_t checked_at = now;
  std::optional<std::string> search_error;
  if (!records->empty()) {
    checked_at = records->front().checked_at;
    search_error = records->front().error;
  }
  db::Realizada realizada = dehu::comparecencia_realizada(item, target);
  realizada.identificador = identificador;
  if (auto r = db::dehu_realizadas_record_search(db, clave, {realizada}, checked_at, search_error); !r)
    return failed(r.error().display());
  if (auto r = db::dehu_realizada_download_result(db, clave, identificador, documento, outcome.nota, now); !r)
    return failed(r.error().display());
  db::DownloadMark mark{identificador, target.nif, download_rel_path(docs_dir, outcome.documento), now, identity};
  if (auto r = db::dehu_downloads_upsert(db, {mark}); !r) return failed(r.error().display());
  if (auto r = db::dehu_seen_set_archived_own(db, {db::ArchiveItem{identificador, clave}}, true, identity); !r)
    return failed(r.error().display());
  if (auto r = sync::dehu_downloads_sync_locked(db, vault_state); !r) return failed(r.error());
  std::lock_guard lock(vault_state.mutex);
  if (vault_state.open) {
    if (auto r = sync::dehu_seen_sync(db, *vault_state.open); !r)
      return failed(CommandError::from(std::move(r.error())).display());
  }
  return {};
}

namespace {

struct AcceptRun {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<vault::VaultState> vault_state;
  std::shared_ptr<const dehu::DehuClient> client;
  std::string clave;
  std::string identificador;
  std::optional<std::string> carpeta;
  KeyedTurns::Held turn;  // let go when the run ends, after its reply (members go in reverse order)
  Reply reply;
  std::string docs_dir;
  AcceptFolder folder;
  dehu::DehuTarget target;
  db::DehuItem item;
};
using Run = std::shared_ptr<AcceptRun>;

std::optional<db::DehuItem> item_find(const db::DehuStatus& status, std::string_view identificador) {
  for (const auto& item : status.items)
    if (item.identificador == identificador) return item;
  return std::nullopt;
}

void accept_record(Run run, dehu::ComparecenciaOutcome outcome) {
  KeyedTurns::global().mark_opened(run->identificador);
  const std::int64_t now = util::system_time_unix_seconds();
  const std::string identity = platform::current_user_identity();
  auto recorded = comparecencia_record(*run->db, *run->vault_state, run->clave, run->identificador, run->item,
                                       run->target, outcome, now, identity, run->docs_dir);
  if (!recorded) return run->reply.failure(std::move(recorded.error()));
  run->reply.success(comparecencia_result_json(outcome));
}

void accept_access(Run run) {
  auto client = run->client;
  TaskRuntime::global().spawn_blocking<std::expected<dehu::ComparecenciaOutcome, std::string>>(
      [client, item = run->item, folder = run->folder, target = run->target]() {
        return dehu::comparecencia_blocking(*client, item, folder.folder, target, folder.own,
                                            util::system_time_unix_seconds());
      },
      [run](std::expected<std::expected<dehu::ComparecenciaOutcome, std::string>, JoinError> done) mutable {
        if (!done) return run->reply.failure(done.error().display());
        if (!*done) return run->reply.failure(std::move(done->error()));
        accept_record(std::move(run), std::move(**done));
      });
}

void accept_with_turn(Run run) {
  db::Db& db = *run->db;
  auto settings = db::settings_load(db);
  if (!settings) return run->reply.failure(settings.error().display());
  run->docs_dir = settings->dehu_docs_dir;
  auto folder = accept_folder(run->carpeta, run->docs_dir);
  if (!folder) return run->reply.failure(std::string(kNoFolderText));
  run->folder = std::move(*folder);

  auto accesos = db::dehu_accesos_list(db);
  if (!accesos) return run->reply.failure(accesos.error().display());
  for (const auto& a : *accesos)
    if (a.identificador == run->identificador) return run->reply.failure(std::string(kAlreadyOpenedText));
  if (KeyedTurns::global().opened(run->identificador)) return run->reply.failure(std::string(kAlreadyOpenedText));

  const std::vector<std::string> claves{run->clave};
  auto resolved = dehu::dehu_targets_resolve(db, claves);
  if (!resolved) return run->reply.failure(std::move(resolved.error()));
  if (resolved->targets.empty()) return run->reply.failure(std::string(kNoTargetText));
  run->target = std::move(resolved->targets.front());

  auto stored = db::dehu_status_by_key(db, run->clave);
  if (!stored) return run->reply.failure(stored.error().display());
  std::optional<db::DehuItem> item = *stored ? item_find(**stored, run->identificador) : std::nullopt;
  if (!item) return run->reply.failure(std::string(kNotStoredPendingText));
  run->item = std::move(*item);
  if (!run->item.codigo_origen.empty()) return accept_access(std::move(run));

  // The stored item lacks its origin code: the holder is checked again first.
  auto client = run->client;
  TaskRuntime::global().spawn_blocking<db::DehuStatus>(
      [client, target = run->target]() { return dehu::dehu_check_target(*client, target); },
      [run](std::expected<db::DehuStatus, JoinError> fresh) mutable {
        if (!fresh) return run->reply.failure(fresh.error().display());
        if (auto stored = db::dehu_status_upsert(*run->db, *fresh); !stored)
          return run->reply.failure(stored.error().display());
        auto item = item_find(*fresh, run->identificador);
        if (!item) return run->reply.failure(std::string(kNotPendingText));
        run->item = std::move(*item);
        accept_access(std::move(run));
      });
}

}  // namespace

void dehu_comparecer_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto clave = arg_text(call, "clave");
  if (!clave) return call.reply.failure(clave.error());
  auto identificador = arg_text(call, "identificador");
  if (!identificador) return call.reply.failure(identificador.error());
  auto confirmo = arg_text(call, "confirmo");
  if (!confirmo) return call.reply.failure(confirmo.error());
  auto carpeta = arg_optional_path(call, "carpeta");
  if (!carpeta) return call.reply.failure(carpeta.error());
  if (*confirmo != *identificador) return call.reply.failure(std::string(kNoConfirmationText));

  auto run = std::make_shared<AcceptRun>();
  run->db = *db;
  run->vault_state = *vault_state;
  run->client = dehu_service_client(call);
  run->clave = std::move(*clave);
  run->identificador = std::move(*identificador);
  run->carpeta = std::move(*carpeta);
  run->reply = std::move(call.reply);
  // One run per envío at a time: a second call waits here and then finds the
  // first one's access.
  std::string key = run->identificador;
  KeyedTurns::global().acquire(std::move(key), [run](KeyedTurns::Held turn) mutable {
    run->turn = std::move(turn);
    accept_with_turn(std::move(run));
  });
}

// ------------------------------------------------------------ dehu_justificante

std::optional<db::RealizadaRow> realizada_row_find(std::vector<db::DehuDownloadReply> groups,
                                                   std::string_view identificador) {
  for (auto& group : groups) {
    for (auto& row : group.items)
      if (row.item.identificador == identificador) return std::move(row);
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> receipt_folder(const db::RealizadaRow& row, const std::string& docs_dir,
                                                    const dehu::DehuTarget& target) {
  if (!row.file_path.empty()) {
    const fs::path saved = path_of(row.file_path);
    // A bare name or a root gives the empty folder.
    if (!saved.has_relative_path()) return fs::path();
    return saved.parent_path();
  }
  if (blank(docs_dir)) return std::unexpected(std::string(kNoDocsFolderText));
  return dehu::docs_path_join(path_of(docs_dir),
                              dehu::file_name_clean(dehu::holder_folder_name(target), dehu::kHolderFolderMax));
}

void dehu_justificante_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto clave = arg_text(call, "clave");
  if (!clave) return call.reply.failure(clave.error());
  auto identificador = arg_text(call, "identificador");
  if (!identificador) return call.reply.failure(identificador.error());
  auto client = dehu_service_client(call);

  const std::vector<std::string> claves{*clave};
  auto resolved = dehu::dehu_targets_resolve(**db, claves);
  if (!resolved) return call.reply.failure(std::move(resolved.error()));
  if (resolved->targets.empty()) return call.reply.failure(std::string(kNoTargetText));
  auto records = db::dehu_local_records_load(**db, claves);
  if (!records) return call.reply.failure(records.error().display());
  auto row = realizada_row_find(std::move(*records), *identificador);
  if (!row) return call.reply.failure(std::string(dehu::kReceiptNotOpenedText));
  auto settings = db::settings_load(**db);
  if (!settings) return call.reply.failure(settings.error().display());
  auto folder = receipt_folder(*row, settings->dehu_docs_dir, resolved->targets.front());
  if (!folder) return call.reply.failure(std::move(folder.error()));

  dehu::ReceiptJob job{std::move(resolved->targets.front()), std::move(row->item), std::move(*folder)};
  reply_from_blocking_pool(
      std::move(call.reply), [client, db = *db, job = std::move(job), id = std::move(*identificador)]() -> BodyResult {
        auto saved = dehu::dehu_justificante_blocking(*client, job, util::system_time_unix_seconds());
        if (!saved) return std::unexpected(std::move(saved.error()));
        const std::string path = text_of(*saved);
        if (auto r = db::dehu_acceso_set_justificante(*db, id, path); !r) return std::unexpected(r.error().display());
        return json::Json(path);
      });
}

// ------------------------------------------------------------ opening files

FileOpener platform_file_opener() {
  FileOpener o;
  o.open = [](const fs::path& p) -> std::expected<void, std::string> {
    if (auto r = platform::open_path(p); !r) return std::unexpected(r.error().display());
    return {};
  };
  o.reveal = [](const fs::path& p) -> std::expected<void, std::string> {
    if (auto r = platform::reveal_path(p); !r) return std::unexpected(r.error().display());
    return {};
  };
  return o;
}

std::shared_ptr<const FileOpener> file_opener(const CommandCall& call) {
  if (call.app) {
    if (auto registered = call.app->state<FileOpener>()) return registered;
  }
  return std::make_shared<const FileOpener>(platform_file_opener());
}

std::optional<std::string> open_refusal(const fs::path& path) {
  const std::string refused =
      "Por seguridad, Velmoranquist no abre programas, ficheros ejecutables ni lanzadores: " + text_of(path) +
      ". Puedes verlo en su carpeta.";
  const auto is_desktop = [](const fs::path& p) {
    return util::ascii_lowercase(p.filename().string()).ends_with(".desktop");
  };
  if (is_desktop(path)) return refused;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);  // following links
  if (ec) return std::nullopt;                          // the opener says why it cannot
  if (fs::is_regular_file(status)) {
    constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((status.permissions() & exec) != fs::perms::none) return refused;
    if (const fs::path target = fs::canonical(path, ec); !ec && is_desktop(target)) return refused;
  }
  // Programs and scripts by their content and content type.
  if (auto launcher = platform::launcher_check(path);
      launcher && launcher->kind == platform::OpenerError::Kind::Launcher)
    return refused;
  return std::nullopt;
}

std::expected<void, std::string> saved_file_open(const FileOpener& opener, const fs::path& path, bool reveal) {
  if (reveal) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    return opener.reveal(absolute);
  }
  if (auto refused = open_refusal(path)) return std::unexpected(std::move(*refused));
  return opener.open(path);
}

bool path_inside_docs(const std::string& docs_dir, const std::string& path) {
  if (blank(docs_dir)) return false;
  for (const auto part : components(path).parts)
    if (part == "..") return false;
  return rest_after(docs_dir, path).has_value();
}

std::expected<bool, std::string> file_open_allowed(db::Db& db, const std::string& path) {
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  const std::optional<std::string> folder = db::path_parent_folder(path);
  const bool inside = path_inside_docs(settings->dehu_docs_dir, path);
  auto records = db::dehu_local_records_load(db, {});
  if (!records) return std::unexpected(records.error().display());
  std::vector<std::string> recorded;
  for (const auto& group : *records)
    for (const auto& row : group.items)
      if (!row.file_path.empty()) recorded.push_back(row.file_path);
  if (db::saved_file_parent_match(folder, recorded) || inside) return true;
  auto accesos = db::dehu_accesos_list(db);
  if (!accesos) return std::unexpected(accesos.error().display());
  for (const auto& a : *accesos) {
    if ((!a.documento.empty() && a.documento == path) || (!a.justificante.empty() && a.justificante == path))
      return true;
  }
  return false;
}

void dehu_doc_open_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto fingerprint = arg_text(call, "fingerprint");
  if (!fingerprint) return call.reply.failure(fingerprint.error());
  auto identificador = arg_text(call, "identificador");
  if (!identificador) return call.reply.failure(identificador.error());
  auto reveal = arg_optional<bool>(call, "reveal");
  if (!reveal) return call.reply.failure(reveal.error());

  auto records = db::dehu_local_records_load(**db, {*fingerprint});
  if (!records) return call.reply.failure(records.error().display());
  auto row = realizada_row_find(std::move(*records), *identificador);
  if (!row || row->file_path.empty()) return call.reply.failure(std::string(kNotDownloadedText));
  const fs::path path = path_of(row->file_path);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec))
    return call.reply.failure("El fichero ya no está en " + row->file_path + ". Vuelve a descargarlo.");
  if (auto opened = saved_file_open(*file_opener(call), path, reveal->value_or(false)); !opened)
    return call.reply.failure(std::move(opened.error()));
  call.reply.success(json::Json(nullptr));
}

void dehu_file_open_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto path_text = arg_path(call, "path");
  if (!path_text) return call.reply.failure(path_text.error());
  auto reveal = arg_optional<bool>(call, "reveal");
  if (!reveal) return call.reply.failure(reveal.error());

  auto allowed = file_open_allowed(**db, *path_text);
  if (!allowed) return call.reply.failure(std::move(allowed.error()));
  if (!*allowed) return call.reply.failure(std::string(kNotSavedByUsText));
  const fs::path path = path_of(*path_text);
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec)
    return call.reply.failure("El fichero ya no está en " + *path_text + ".");
  if (auto opened = saved_file_open(*file_opener(call), path, reveal->value_or(false)); !opened)
    return call.reply.failure(std::move(opened.error()));
  call.reply.success(json::Json(nullptr));
}

}  // namespace vq::commands
