// Annexes that a reply announces by reference (anexoReferencia, anexoUrl)
// instead of carrying them, and the ConsultaAnexos exchange that fetches the
// content of one announced annex. Used by the download of delivered items and
// by accepting delivery; saving is dehu_documents_save (saved_docs.hpp).
#pragma once

#include <expected>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "dehu/config.hpp"
#include "dehu/error.hpp"
#include "dehu/mime.hpp"

namespace vq::dehu {

inline constexpr std::string_view kAnnexDefaultName = "anexo";

// One annex announced in a reply.
struct AnexoRef {
  std::string nombre = std::string(kAnnexDefaultName);  // "anexo" when the announcement has none
  // The reference the service hands the content out under; none when the
  // announcement has none or it is blank (an annex published only as a link).
  std::optional<std::string> referencia_documento;

  bool operator==(const AnexoRef&) const = default;
};

// The announcements inside the first `anexos` element at or below `element`
// (every anexoReferencia or anexoUrl at any depth, in document order). Empty
// when there is none; never fails.
std::vector<AnexoRef> anexos_list_parse(pugi::xml_node element);

// The envío an annex belongs to.
struct EnvioKey {
  std::string identificador;
  std::string codigo_origen;
};

// One signed ConsultaAnexos exchange with the certificate that the service
// already accepted for the envío (no fallback to another one). No content
// (nullopt) when the announcement has no reference (nothing is sent) or the
// reply holds no `documento`; the attachment is named after the announcement
// when the reply names it not.
std::expected<std::optional<DehuAttachment>, DehuError> consulta_anexos(const DehuClient& client,
                                                                        const SignerCert& cert, std::string_view nif,
                                                                        const EnvioKey& envio, const AnexoRef& anexo);

// What fetching one announced annex gave.
struct AnexoFetched {
  AnexoRef ref;
  std::optional<DehuAttachment> content;  // none: no content, or `error`
  std::optional<DehuError> error;
};

// consulta_anexos for each announcement in order, one request at a time; no
// failure stops the others. The callers word missing annexes their own way.
std::vector<AnexoFetched> anexos_fetch(const DehuClient& client, const SignerCert& cert, std::string_view nif,
                                       const EnvioKey& envio, const std::vector<AnexoRef>& announced);

// The fetched annexes' contents, in announcement order (those with content).
std::vector<DehuAttachment> anexos_contents(std::vector<AnexoFetched>& fetched);

}  // namespace vq::dehu
