/*
 * Reads the annexes a reply announces and fetches their contents from the service. The list from
 * anexos_list_parse goes to anexos_fetch, which runs consulta_anexos for each entry and keeps the
 * result beside its announcement, so a caller can still name the annexes that gave nothing.
 * anexos_contents comes last, because it moves the attachments out of that list.
 */
#include "dehu/annexes.hpp"

#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

bool is_announcement(pugi::xml_node n) {
  if (n.type() != pugi::node_element) return false;
  const std::string_view name = xml_local_name(n.name());
  return name == "anexoReferencia" || name == "anexoUrl";
}

}  // namespace

std::vector<AnexoRef> anexos_list_parse(pugi::xml_node element) {
  std::vector<AnexoRef> out;
  const pugi::xml_node anexos = xml_find_descendant(element, "anexos");
  if (!anexos) return out;
  // Starting the walk from the holder itself gives the first node below it, and a null node ends
  // it, so an empty `anexos` yields an empty list.
  for (pugi::xml_node n = xml_next_below(anexos, anexos); n; n = xml_next_below(n, anexos)) {
    if (!is_announcement(n)) continue;
    AnexoRef ref;
    // A missing name leaves the member's default in place, so the attachment and any note about it
    // still have a name to show.
    if (auto nombre = xml_descendant_text(n, "nombre")) ref.nombre = std::move(*nombre);
    ref.referencia_documento = xml_descendant_text(n, "referenciaDocumento");
    out.push_back(std::move(ref));
  }
  return out;
}

std::expected<std::optional<DehuAttachment>, DehuError> consulta_anexos(const DehuClient& client,
                                                                        const SignerCert& cert, std::string_view nif,
                                                                        const EnvioKey& envio, const AnexoRef& anexo) {
  if (!anexo.referencia_documento) return std::optional<DehuAttachment>{};
  auto response = soap_exchange(client, DehuOperation::ConsultaAnexos,
                                {{"nifReceptor", util::ascii_uppercase(util::trim_white_space(nif))},
                                 {"identificador", envio.identificador},
                                 {"codigoOrigen", envio.codigo_origen},
                                 {"referencia", *anexo.referencia_documento}},
                                cert);
  if (!response) return std::unexpected(std::move(response.error()));
  const pugi::xml_node documento = xml_find_descendant(response->reply, "documento");
  if (!documento) return std::optional<DehuAttachment>{};
  return attachment_take(documento, response->parts, anexo.nombre);
}

std::vector<AnexoFetched> anexos_fetch(const DehuClient& client, const SignerCert& cert, std::string_view nif,
                                       const EnvioKey& envio, const std::vector<AnexoRef>& announced) {
  std::vector<AnexoFetched> out;
  out.reserve(announced.size());
  for (const auto& ref : announced) {
    AnexoFetched f{ref, std::nullopt, std::nullopt};
    auto got = consulta_anexos(client, cert, nif, envio, ref);
    // Three outcomes are possible: content, an error, or neither when the exchange went well but
    // there was nothing to take. A caller that tests only `error` would miss the third.
    if (got)
      f.content = std::move(*got);
    else
      f.error = std::move(got.error());
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<DehuAttachment> anexos_contents(std::vector<AnexoFetched>& fetched) {
  std::vector<DehuAttachment> out;
  // The optionals stay engaged after the move, so `if (f.content)` still tells which annexes
  // arrived, but a second call would return moved-from attachments.
  for (auto& f : fetched)
    if (f.content) out.push_back(std::move(*f.content));
  return out;
}

}  // namespace vq::dehu
