/*
 * Requests one page of a holder's LocalizaRealizadas listing and turns the XML reply into rows and
 * paging counters. The reply of soap_exchange goes to realizadas_page_read, which hands each item
 * to item_read and both counters to paging_number. An exchange error is returned as it came,
 * whereas a gap in the reply's content becomes a default value and raises no error. Nothing here
 * loops over pages: the caller names the page and gets the counters back with the items.
 */
#include "dehu/realizadas.hpp"

#include <string>

#include "dehu/check.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/soap_request.hpp"
#include "dehu/xml_read.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

bool is_element(pugi::xml_node n, std::string_view name) {
  return n.type() == pugi::node_element && xml_local_name(n.name()) == name;
}

db::Realizada item_read(pugi::xml_node item) {
  db::Realizada r;
  r.identificador = xml_descendant_text(item, "identificador").value_or("");
  r.codigo_origen = xml_descendant_text(item, "codigoOrigen").value_or("");
  // Any text but exactly "2", a missing element included, gives Comunicacion.
  r.tipo = xml_descendant_text(item, "tipoEnvio").value_or("") == "2" ? db::DehuTipo::Notificacion
                                                                      : db::DehuTipo::Comunicacion;
  r.concepto = xml_descendant_text(item, "concepto").value_or("");
  r.descripcion = xml_descendant_text(item, "descripcion");
  r.emisor = organismo_name(item, "organismoEmisor").value_or(std::string(kUnknownIssuerText));
  r.puesta_disposicion = xml_descendant_text(item, "fechaPuestaDisposicion").value_or("");
  // A date that does not parse gives 0 here, while its text stays as received in
  // puesta_disposicion.
  r.puesta_disposicion_ts = dehu_date_parse(r.puesta_disposicion).value_or(0);
  r.estado = xml_descendant_text(item, "estado").value_or("");
  if (const pugi::xml_node receptor = xml_find_descendant(item, "receptor"))
    r.receptor = xml_descendant_text(receptor, "nombreReceptor");
  r.referencia_acuse = xml_descendant_text(item, "referenciaPdfAcuse");
  r.csv = xml_descendant_text(item, "csvResguardo");
  return r;
}

}  // namespace

// Returns 0 for whatever is not a plain number (empty, a lone "+", a space, a minus sign), so
// callers cannot tell that from a real "0"; "+12" gives 12.
std::uint32_t paging_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value never exceeds 4294967295 before the next multiplication
    // and cannot overflow 64 bits; "4294967296" gives 0.
    if (value > 0xFFFF'FFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

RealizadasPage realizadas_page_read(pugi::xml_node reply) {
  RealizadasPage page;
  if (const pugi::xml_node envios = xml_find_descendant(reply, "envios")) {
    // Walks direct children, so an item nested deeper does not become a row.
    for (pugi::xml_node n = envios.first_child(); n; n = n.next_sibling())
      if (is_element(n, "item")) page.items.push_back(item_read(n));
  }
  page.pagina_actual = paging_number(xml_descendant_text(reply, "paginaActual").value_or(""));
  page.total_paginas = paging_number(xml_descendant_text(reply, "totalPaginas").value_or(""));
  return page;
}

std::expected<RealizadasPage, DehuError> localiza_realizadas_page(const DehuClient& client, const SignerCert& cert,
                                                                  std::string_view nif, bool notificaciones,
                                                                  std::int64_t fecha_desde, std::uint32_t pagina) {
  const std::string titular = util::ascii_uppercase(util::trim_white_space(nif));
  auto response = soap_exchange(client, DehuOperation::LocalizaRealizadas,
                                {{"nifTitular", titular},
                                 {"fechaDesde", utc_time_text(fecha_desde)},
                                 {"fechaHasta", ""},
                                 {"tipoEnvio", notificaciones ? "2" : "1"},
                                 {"pagina", std::to_string(pagina)}},
                                cert);
  if (!response) return std::unexpected(std::move(response.error()));
  return realizadas_page_read(response->reply);
}

}  // namespace vq::dehu
