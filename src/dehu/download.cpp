/*
 * Downloads delivered items again and records how each one went. The work has three steps in a
 * fixed order: realizadas_download_plan reads the settings, holder and items from the database,
 * realizada_download_blocking does the exchanges and saves the files without touching the
 * database, and realizadas_download_record writes the results back. The plan carries the holder,
 * the target and the folder from the first step to the last. A failed item becomes a result with
 * an error text and does not stop the others.
 */
#include "dehu/download.hpp"

#include <algorithm>

#include "db/dehu_downloads.hpp"
#include "db/settings.hpp"
#include "dehu/saved_docs.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

RealizadaDownloadResult failed(const db::Realizada& item, std::string error) {
  return {item.identificador, std::nullopt, std::nullopt, std::move(error)};
}

// For display and for the database. Bytes that are not UTF-8 are replaced, so the text of such a
// path may no longer open the file.
std::string path_text(const std::filesystem::path& p) { return util::utf8_lossy(p.native()); }

// The missing annexes as the note names them.
std::optional<std::string> missing_note(const std::vector<AnexoFetched>& fetched) {
  std::string missing;
  for (const auto& f : fetched) {
    // An annex counts as missing whether its fetch failed or simply gave no content; only a
    // failure adds its reason. If A arrived, B had no content and C failed, the list reads "B, C
    // (reason)".
    if (f.content) continue;
    if (!missing.empty()) missing += ", ";
    missing += f.ref.nombre;
    if (f.error) missing += " (" + dehu_error_user_text(*f.error) + ")";
  }
  if (missing.empty()) return std::nullopt;
  return std::string(kMissingAnnexesText) + missing;
}

RealizadaDownloadResult download_one(const DehuClient& client, const DehuTarget& target, const db::Realizada& item,
                                     const std::string& docs_folder) {
  auto answered = dehu_with_certificates<ConsultaRealizadasReply>(
      target.certs, [&](const SignerCert& cert) { return consulta_realizadas(client, cert, target, item); });
  if (!answered) return failed(item, dehu_error_user_text(answered.error()));
  ConsultaRealizadasReply& reply = answered->value;
  // Without the main document the item fails before any annex is requested, so nothing is saved
  // for it. A link, when there is one, goes into the error text for the user.
  if (!reply.document) {
    if (reply.link) return failed(item, std::string(kOnlyLinkText) + *reply.link);
    return failed(item, std::string(kNoDocumentText));
  }
  // Annexes with the certificate that answered, no fallback.
  const SignerCert& via = target.certs[answered->via];
  auto fetched = anexos_fetch(client, via, target.nif, {item.identificador, item.codigo_origen}, reply.annexes);
  // Missing annexes do not fail the item: they become a note on a download that is otherwise
  // saved.
  std::optional<std::string> note = missing_note(fetched);
  const std::vector<DehuAttachment> annexes = anexos_contents(fetched);
  fetched.clear();

  auto saved = dehu_documents_save(std::filesystem::path(docs_folder), holder_folder_name(target), item,
                                   *reply.document, annexes);
  // A failed save turns the whole item into a failure, and the note about missing annexes is
  // dropped with it.
  if (!saved)
    return failed(item, "no se ha podido guardar en " + util::quoted_excerpt(docs_folder, util::kQuotedPathMaxChars) +
                            ": " + saved.error().why());
  return {item.identificador, std::move(*saved), std::move(note), std::nullopt};
}

// The components of a path as text, "." and empty ones left out.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    // An absolute path gives its root "/" as the first component, and a trailing slash gives an
    // empty last one. Leaving out the empty ones and "." makes "/docs/./a/" and "/docs/a" compare
    // equal; ".." is kept as it stands.
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::expected<ConsultaRealizadasReply, DehuError> consulta_realizadas_read(pugi::xml_node reply,
                                                                           std::span<MimePart> parts) {
  ConsultaRealizadasReply out;
  if (const pugi::xml_node documento = xml_find_descendant(reply, "documento")) {
    // An attachment that cannot be taken fails the whole reply, annex list included.
    // consulta_realizadas runs inside the certificate loop, so dehu_with_certificates sees this
    // error just as it sees one from the exchange.
    auto content = attachment_take(documento, parts, "documento");
    if (!content) return std::unexpected(std::move(content.error()));
    out.document = std::move(*content);
    out.link = xml_descendant_text(documento, "enlaceDocumento");
  }
  // Searched from the reply's root and not from `documento`, so announcements are found even when
  // the reply has no document.
  out.annexes = anexos_list_parse(reply);
  return out;
}

std::expected<ConsultaRealizadasReply, DehuError> consulta_realizadas(const DehuClient& client, const SignerCert& cert,
                                                                      const DehuTarget& target,
                                                                      const db::Realizada& item) {
  // The tax number is trimmed and upper-cased, while the name is only trimmed and keeps its case.
  auto response = soap_exchange(client, DehuOperation::ConsultaRealizadas,
                                {{"identificador", item.identificador},
                                 {"codigoOrigen", item.codigo_origen},
                                 {"nifPeticion", util::ascii_uppercase(util::trim_white_space(target.nif))},
                                 {"nombrePeticion", std::string(util::trim_white_space(target.name))},
                                 {"concepto", item.concepto}},
                                cert);
  if (!response) return std::unexpected(std::move(response.error()));
  return consulta_realizadas_read(response->reply, response->parts);
}

std::vector<RealizadaDownloadResult> realizada_download_blocking(const DehuClient& client, const DehuTarget& target,
                                                                 const std::vector<db::Realizada>& items,
                                                                 const std::string& docs_folder) {
  std::vector<RealizadaDownloadResult> out;
  out.reserve(items.size());
  // One result per item, in the order of the items, failures included.
  for (const auto& item : items) out.push_back(download_one(client, target, item, docs_folder));
  return out;
}

std::expected<DownloadPlan, std::string> realizadas_download_plan(db::Db& db, std::string_view holder_key,
                                                                  const std::vector<std::string>& identificadores) {
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  // A folder made only of blanks counts as not set. The trimming is for this test alone; the plan
  // keeps the setting as it was stored.
  if (util::trim_white_space(settings->dehu_docs_dir).empty()) return std::unexpected(std::string(kNoDocsFolderText));

  const std::vector<std::string> holder_keys{std::string(holder_key)};
  auto resolved = dehu_targets_resolve(db, holder_keys);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Has to come before the plan is built, because front() on an empty vector is undefined.
  if (resolved->targets.empty()) return std::unexpected(std::string(kNotWatchedText));

  auto records = db::dehu_local_records_load(db, holder_keys);
  if (!records) return std::unexpected(records.error().display());

  DownloadPlan plan{std::string(holder_key), std::move(resolved->targets.front()), {}, settings->dehu_docs_dir};
  std::vector<std::string> taken;
  for (auto& reply : *records) {
    for (auto& row : reply.items) {
      const std::string& id = row.item.identificador;
      // The records decide the order and the request only filters them. Asking for B, A and X when
      // the records hold A, B and A again plans A, then B; the unknown X is skipped without an
      // error.
      if (std::find(identificadores.begin(), identificadores.end(), id) == identificadores.end()) continue;
      if (std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
      // `id` refers into row.item, so it must be copied here before the next line moves that item
      // away.
      taken.push_back(id);
      plan.items.push_back(std::move(row.item));
    }
  }
  return plan;
}

std::string download_rel_path(const std::filesystem::path& docs_folder, const std::filesystem::path& saved) {
  const std::vector<std::string> base = components(docs_folder);
  const std::vector<std::string> full = components(saved);
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // path; it also rules out the folder itself. Comparing whole components keeps "/docs2/a.pdf"
  // from counting as inside "/docs", while "/docs/H/a.pdf" gives "H/a.pdf". A file outside the
  // folder keeps its full path.
  const bool under = docs_folder.is_absolute() == saved.is_absolute() && full.size() > base.size() &&
                     std::equal(base.begin(), base.end(), full.begin());
  if (!under) return path_text(saved);
  std::string rel;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel += full[i];
  }
  return util::utf8_lossy(rel);
}

std::expected<void, std::string> realizadas_download_record(db::Db& db, const DownloadPlan& plan,
                                                            const std::vector<RealizadaDownloadResult>& results,
                                                            std::int64_t now, std::string_view identity) {
  // The first database error ends the loop, so the results after it are not recorded.
  for (const auto& r : results) {
    if (!r.saved) {
      // A failure passes no file and puts its error text where a success passes its note. It gets
      // no download mark.
      if (auto w = db::dehu_realizada_download_result(db, plan.holder_key, r.identificador, std::nullopt, r.error, now);
          !w)
        return std::unexpected(w.error().display());
      continue;
    }
    const std::string file = path_text(*r.saved);
    if (auto w = db::dehu_realizada_download_result(db, plan.holder_key, r.identificador, file, r.note, now); !w)
      return std::unexpected(w.error().display());
    // The result above keeps the file's path as it was saved, while the mark keeps it relative to
    // the documents folder, together with the holder's tax number and the given identity.
    const db::DownloadMark mark{r.identificador, plan.target.nif,
                                download_rel_path(std::filesystem::path(plan.docs_folder), *r.saved), now,
                                std::string(identity)};
    if (auto w = db::dehu_downloads_upsert(db, {mark}); !w) return std::unexpected(w.error().display());
  }
  return {};
}

}  // namespace vq::dehu
