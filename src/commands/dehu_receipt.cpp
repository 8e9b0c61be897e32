/*
 * Fetches the receipt of an envío that has a local record, saves it and stores its path with the
 * access. The command resolves the holder, finds the row and chooses the folder before it leaves
 * the calling task; the exchange, the saving and the database write then run as one job on the
 * blocking pool. The reply is the path of the saved file.
 */
#include "commands/dehu_receipt.hpp"

#include "commands/args.hpp"
#include "commands/command_helpers.hpp"
#include "commands/dehu.hpp"
#include "commands/dehu_paths.hpp"
#include "commands/runtime.hpp"
#include "db/db.hpp"
#include "db/dehu_accesos.hpp"
#include "db/settings.hpp"
#include "dehu/check.hpp"
#include "dehu/receipts.hpp"
#include "dehu/saved_docs.hpp"
#include "util/clock.hpp"

namespace vq::commands {

namespace fs = std::filesystem;

// ------------------------------------------------------------ dehu_justificante

std::optional<db::RealizadaRow> realizada_row_find(std::vector<db::DehuDownloadReply> groups,
                                                   std::string_view identificador) {
  // The groups are the function's own copy, so the matching row can be moved out of them; the
  // other rows are discarded on return.
  for (auto& group : groups) {
    for (auto& row : group.items)
      if (row.item.identificador == identificador) return std::move(row);
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> receipt_folder(const db::RealizadaRow& row, const std::string& docs_dir,
                                                    const dehu::DehuTarget& target) {
  // A saved document decides the folder even when the documents folder is now blank or has
  // changed: "/docs/x/a.pdf" gives "/docs/x".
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
  auto holder_key = arg_text(call, "clave");
  if (!holder_key) return call.reply.failure(holder_key.error());
  auto identificador = arg_text(call, "identificador");
  if (!identificador) return call.reply.failure(identificador.error());
  auto client = dehu_service_client(call);

  const std::vector<std::string> holder_keys{*holder_key};
  auto resolved = dehu::dehu_targets_resolve(**db, holder_keys);
  if (!resolved) return call.reply.failure(std::move(resolved.error()));
  // Resolution can succeed and still yield no target; the uses of `front()` below rely on this
  // check.
  if (resolved->targets.empty()) return call.reply.failure(std::string(kNoTargetText));
  auto records = db::dehu_local_records_load(**db, holder_keys);
  if (!records) return call.reply.failure(records.error().display());
  auto row = realizada_row_find(std::move(*records), *identificador);
  // Without a local record the command stops here, before any exchange with the service.
  if (!row) return call.reply.failure(std::string(dehu::kReceiptNotOpenedText));
  auto settings = db::settings_load(**db);
  if (!settings) return call.reply.failure(settings.error().display());
  // This must come before the job is built, which moves the target and the row's item away.
  auto folder = receipt_folder(*row, settings->dehu_docs_dir, resolved->targets.front());
  if (!folder) return call.reply.failure(std::move(folder.error()));

  // A blank documents folder is passed on as an empty path; the receipt's own folder may still be
  // known from the saved document.
  dehu::ReceiptJob job{std::move(resolved->targets.front()), std::move(row->item), std::move(*folder),
                       blank(settings->dehu_docs_dir) ? fs::path() : path_of(settings->dehu_docs_dir)};
  reply_from_blocking_pool(
      std::move(call.reply), [client, db = *db, job = std::move(job), id = std::move(*identificador)]() -> BodyResult {
        auto saved = dehu::dehu_justificante_blocking(*client, job, util::system_time_unix_seconds());
        if (!saved) return std::unexpected(std::move(saved.error()));
        const std::string path = text_of(*saved);
        // The path is stored only once the file exists. If this write fails the reply is an error,
        // although the receipt is already on disk.
        if (auto r = db::dehu_acceso_set_justificante(*db, id, path); !r) return std::unexpected(r.error().display());
        return json::Json(path);
      });
}

}  // namespace vq::commands
