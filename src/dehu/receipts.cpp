/*
 * Gets the receipt PDF of one delivered item and saves it in the item's folder.
 * dehu_justificante_blocking directs the work: with a stored reference it goes straight to
 * acuse_pdf_fetch, otherwise realizada_find_by_id searches the delivered items for one first. Both
 * ways end in acuse_pdf_save. Up to the fetch, failures travel as DehuError and a missing receipt
 * as an empty optional; the functions that save turn both into text for the user.
 */
#include "dehu/receipts.hpp"

#include <system_error>

#include "dehu/realizadas.hpp"
#include "dehu/saved_docs.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/soap_request.hpp"
#include "dehu/xml_read.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

namespace fs = std::filesystem;

// Gives the request the same form of NIF that localiza_realizadas_page uses for its own: trimmed
// and in ASCII upper case.
std::string nif_for_request(std::string_view nif) { return util::ascii_uppercase(util::trim_white_space(nif)); }

// The pages of one certificate: the reference, none, or the page's failure.
std::expected<std::optional<ReceiptRef>, DehuError> find_with(const DehuClient& client, const SignerCert& cert,
                                                              const DehuTarget& target, const db::Realizada& r,
                                                              std::int64_t from) {
  // Only the item's own kind is searched, so any tipo other than Notificacion is looked for among
  // the communications.
  const bool notificaciones = r.tipo == db::DehuTipo::Notificacion;
  // The loop has no condition of its own: it ends at a failure, an empty page, the item itself or
  // the page limits checked at the bottom.
  for (std::uint32_t page = 1;; ++page) {
    auto listed = localiza_realizadas_page(client, cert, target.nif, notificaciones, from, page);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (listed->items.empty()) return std::optional<ReceiptRef>{};
    for (const auto& item : listed->items) {
      if (item.identificador != r.identificador) continue;
      // The item is listed but has no receipt reference. That is a final answer, so the remaining
      // pages are not read.
      if (!item.referencia_acuse) return std::optional<ReceiptRef>{};
      return std::optional<ReceiptRef>(ReceiptRef{*item.referencia_acuse, item.csv});
    }
    // Checked after the page has been read, so page 1 is requested even when total_paginas is 0,
    // and page kReceiptMaxPages is still read before the search gives up.
    if (page >= listed->total_paginas || page >= kReceiptMaxPages) return std::optional<ReceiptRef>{};
  }
}

}  // namespace

std::expected<ReceiptLookup, DehuError> realizada_find_by_id(const DehuClient& client, const DehuTarget& target,
                                                             const db::Realizada& realizada, std::int64_t now) {
  const std::int64_t from = now - kReceiptWindowSeconds;
  // An empty optional from find_with counts as an answer and not as a failure, so a certificate
  // that simply does not list the item also ends the search.
  auto answered = dehu_with_certificates<std::optional<ReceiptRef>>(
      target.certs, [&](const SignerCert& cert) { return find_with(client, cert, target, realizada, from); });
  if (!answered) return std::unexpected(std::move(answered.error()));
  // The index of the certificate goes along with the reference because the caller signs the PDF
  // request with that same certificate.
  return ReceiptLookup{std::move(answered->value), answered->via};
}

std::string acuse_pdf_request_xml(const DehuConfig& config, std::string_view nif, const db::Realizada& realizada,
                                  const ReceiptRef& ref) {
  std::string inner = soap_child_xml("referencia", ref.referencia);
  // The csv is optional: without one the element is left out instead of being sent empty.
  if (ref.csv) inner += soap_child_xml("csvResguardo", *ref.csv);
  std::string xml = "<ns0:ConsultaAcusePdf xmlns:ns0=\"";
  xml += operation_namespace(config, DehuOperation::ConsultaAcusePdf);
  xml += "\">";
  xml += soap_child_xml("nifReceptor", nif_for_request(nif));
  xml += soap_child_xml("identificador", realizada.identificador);
  xml += soap_child_xml("codigoOrigen", realizada.codigo_origen);
  // The children were built beforehand so that the wrapper can be dropped when they produced no
  // text.
  if (!inner.empty()) xml += "<ns0:identificadorAcusePdf>" + inner + "</ns0:identificadorAcusePdf>";
  xml += "</ns0:ConsultaAcusePdf>";
  return xml;
}

std::expected<std::optional<DehuAttachment>, DehuError> acuse_pdf_fetch(const DehuClient& client,
                                                                        const SignerCert& cert, std::string_view nif,
                                                                        const db::Realizada& realizada,
                                                                        const ReceiptRef& ref) {
  auto response = soap_exchange(client, DehuOperation::ConsultaAcusePdf,
                                acuse_pdf_request_xml(client.config, nif, realizada, ref), cert);
  // The result has two layers: the outer one tells a failed exchange or an unreadable attachment,
  // the inner one a reply that arrived without a receipt.
  if (!response) return std::unexpected(std::move(response.error()));
  const pugi::xml_node acuse = xml_find_descendant(response->reply, "acusePdf");
  if (!acuse) return std::optional<DehuAttachment>{};
  // The receipt's own name (nombreAcuse) plays no part in the file name.
  auto content = attachment_read(acuse, response->parts, "justificante.pdf");
  if (!content) return std::unexpected(std::move(content.error()));
  // A receipt of zero bytes is treated as absent, so no empty PDF is saved or replaces an earlier
  // one.
  if (*content && (*content)->content.empty()) return std::optional<DehuAttachment>{};
  return std::move(*content);
}

// Only computes the path. It uses the same name and suffix as acuse_pdf_save, so a change to one
// must be made in the other for the receipt to be found again.
fs::path acuse_pdf_path(const db::Realizada& realizada, const fs::path& folder) {
  return docs_path_join(folder, dehu_doc_file_name_suffixed(realizada, " justificante.pdf"));
}

std::expected<fs::path, std::string> acuse_pdf_save(const db::Realizada& realizada, const fs::path& chosen,
                                                    const fs::path& folder, std::span<const std::uint8_t> pdf) {
  // The name is checked before docs_folder_open, so a rejected name creates no folder.
  auto path = docs_path_inside(folder, dehu_doc_file_name_suffixed(realizada, " justificante.pdf"));
  if (!path) return std::unexpected("no se ha podido guardar el justificante: " + path.error().why());
  auto open = docs_folder_open(chosen, folder);
  if (!open) return std::unexpected(open.error().why());
  // Only the last component is passed on: the write is relative to the folder just opened, not to
  // the full path.
  if (auto written = document_file_write(*open, path->filename().native(), pdf); !written)
    return std::unexpected("no se ha podido guardar el justificante: " + written.error().why());
  return *path;
}

std::expected<fs::path, std::string> acuse_pdf_fetch_save(const DehuClient& client, const SignerCert& cert,
                                                          std::string_view nif, const db::Realizada& realizada,
                                                          const ReceiptRef& ref, const fs::path& chosen,
                                                          const fs::path& folder) {
  auto pdf = acuse_pdf_fetch(client, cert, nif, realizada, ref);
  if (!pdf) return std::unexpected("justificante: " + dehu_error_user_text(pdf.error()));
  // The exchange went well but brought no receipt, which has a text of its own without the
  // "justificante: " prefix.
  if (!*pdf) return std::unexpected(std::string(kReceiptMissingText));
  return acuse_pdf_save(realizada, chosen, folder, (*pdf)->content);
}

std::expected<fs::path, std::string> dehu_justificante_blocking(const DehuClient& client, const ReceiptJob& job,
                                                                std::int64_t now) {
  const DehuTarget& target = job.target;
  const db::Realizada& r = job.realizada;
  if (r.referencia_acuse) {
    // A stored reference: no search; the receipt request itself moves on to
    // the next certificate when the service refuses one.
    const ReceiptRef ref{*r.referencia_acuse, r.csv};
    auto fetched = dehu_with_certificates<std::optional<DehuAttachment>>(
        target.certs, [&](const SignerCert& cert) { return acuse_pdf_fetch(client, cert, target.nif, r, ref); });
    if (!fetched) {
      // Without certificates no receipt request was made, so the error is shown without the prefix
      // that marks a failed one.
      if (target.certs.empty()) return std::unexpected(dehu_error_user_text(fetched.error()));
      return std::unexpected("justificante: " + dehu_error_user_text(fetched.error()));
    }
    if (!fetched->value) return std::unexpected(std::string(kReceiptMissingText));
    return acuse_pdf_save(r, job.chosen, job.folder, fetched->value->content);
  }
  // The item was stored without a reference, so the service's list is asked for one; now sets the
  // end from which the window is counted back.
  auto found = realizada_find_by_id(client, target, r, now);
  if (!found) return std::unexpected(dehu_error_user_text(found.error()));
  // Covers an item missing from the pages read as well as one listed without a reference.
  if (!found->ref) return std::unexpected(std::string(kReceiptNotListedText));
  // The certificate that the service accepted in the search signs the request.
  return acuse_pdf_fetch_save(client, target.certs[found->via], target.nif, r, *found->ref, job.chosen, job.folder);
}

}  // namespace vq::dehu
