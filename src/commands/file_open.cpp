/*
 * Turns a request to open or show a saved document into a call on the desktop's opener. Both
 * commands read their arguments, settle on a path, check that it still exists and end in
 * saved_file_open, which picks between showing and opening. They differ in where the path comes
 * from: one takes it from a stored record, the other from the caller, so only the latter must pass
 * file_open_allowed. The database decides which paths are permitted, while open_refusal judges the
 * file itself. Each failure returns at once with its text, so a call is answered once.
 */
#include "commands/file_open.hpp"

#include <sys/stat.h>

#include "commands/args.hpp"
#include "commands/dehu_paths.hpp"
#include "commands/dehu_receipt.hpp"
#include "db/db.hpp"
#include "db/dehu_accesos.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_realizadas.hpp"
#include "db/settings.hpp"
#include "platform/opener.hpp"
#include "util/text.hpp"

namespace vq::commands {

namespace fs = std::filesystem;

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

// An opener registered in the call's state wins; otherwise a new platform opener is built for this
// call. The shared pointer keeps either one alive while it is used.
std::shared_ptr<const FileOpener> file_opener(const CommandCall& call) {
  if (auto registered = optional_state<FileOpener>(call)) return registered;
  return std::make_shared<const FileOpener>(platform_file_opener());
}

// Checks run from the name, to the mode bits, to the content. The name comes first because it
// needs no disk access, so a launcher name is refused even if the file is missing. From the
// content check only the Launcher kind refuses.
std::optional<std::string> open_refusal(const fs::path& path) {
  std::string refused = "Por seguridad, Velmoranquist no abre programas, ficheros ejecutables ni lanzadores: " +
                        quoted_path(text_of(path)) + ". Puedes verlo en su carpeta.";
  // Only the last path component counts, in any ASCII case: "Nota.DESKTOP" is refused,
  // "x.desktop/nota.pdf" is not.
  const auto is_desktop = [](const fs::path& p) {
    return util::ascii_lowercase(p.filename().string()).ends_with(".desktop");
  };
  if (is_desktop(path)) return refused;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);  // following links
  if (ec) return std::nullopt;                          // the opener says why it cannot
  // Folders normally carry execute bits as search permission, so the mask applies to regular files
  // only. Mode 0644 passes; 0744 is refused for its owner bit.
  if (fs::is_regular_file(status)) {
    constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((status.permissions() & exec) != fs::perms::none) return refused;
    // A link with a harmless name may lead to a launcher, so the resolved name is tested too.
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

// An error means the database could not be read; false means the path matched no rule.
std::expected<bool, std::string> file_open_allowed(db::Db& db, const std::string& path) {
  // Only what this program saved: never a whole folder because the settings
  // name it (a page may set the documents folder to "/"), and never a path
  // that climbs out of a saved folder.
  for (const auto part : components(path).parts)
    if (part == "..") return false;
  const std::optional<std::string> folder = db::path_parent_folder(path);
  auto records = db::dehu_local_records_load(db, {});
  if (!records) return std::unexpected(records.error().display());
  std::vector<std::string> recorded;
  for (const auto& group : *records)
    for (const auto& row : group.items)
      if (!row.file_path.empty()) recorded.push_back(row.file_path);
  // Comparing the absolute flag as well keeps "/a/b" and "a/b" apart although their parts are
  // equal.
  const auto same_path = [](std::string_view a, std::string_view b) {
    const Components ca = components(a), cb = components(b);
    return ca.absolute == cb.absolute && ca.parts == cb.parts;
  };
  for (const auto& saved : recorded)
    if (same_path(saved, path)) return true;
  // Beside a recorded document (its annexes and receipt) only inside the
  // documents folder, where every save goes: a record elsewhere never opens
  // its neighbours.
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  const std::string& docs = settings->dehu_docs_dir;
  // A blank documents folder disables this rule, and an empty rest, the folder itself, does not
  // pass it.
  const auto inside = blank(docs) ? std::nullopt : rest_after(docs, path);
  if (inside && !inside->empty() && db::saved_file_parent_match(folder, recorded)) return true;
  auto accesos = db::dehu_accesos_list(db);
  if (!accesos) return std::unexpected(accesos.error().display());
  // These are compared as whole strings, not by components. The empty checks stop a row without a
  // document or receipt from matching an empty path.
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
  // Runs before showing as well as opening; a path that cannot be examined gets the same reply as
  // a missing one.
  if (ec || !fs::exists(path, ec))
    return call.reply.failure("El fichero ya no está en " + quoted_path(row->file_path) + ". Vuelve a descargarlo.");
  // An absent reveal argument counts as false, so the document is opened.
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
  // The left side runs first and fills ec, which is why ec can be tested after it.
  if (!fs::exists(fs::status(path, ec)) || ec)
    return call.reply.failure("El fichero ya no está en " + quoted_path(*path_text) + ".");
  if (auto opened = saved_file_open(*file_opener(call), path, reveal->value_or(false)); !opened)
    return call.reply.failure(std::move(opened.error()));
  call.reply.success(json::Json(nullptr));
}

}  // namespace vq::commands
