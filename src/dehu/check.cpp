/*
 * Asks the service what is pending for each holder and condenses the answers into one status per
 * holder. dehu_check_target runs localiza_query twice with one certificate, localiza_read turns
 * each reply into items and a total, and the two lists are then merged and sorted by date. The
 * oldest date is read from the front of the merged list, so sorting has to come first. Nothing is
 * stored here: the statuses go back to the caller.
 */
#include "dehu/check.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

bool is_element(pugi::xml_node n, std::string_view name) {
  return n.type() == pugi::node_element && xml_local_name(n.name()) == name;
}

// A missing attribute and an empty one both give an empty view. The view points into the parsed
// document and is valid only as long as that document lives.
std::string_view attribute(pugi::xml_node n, std::string_view name) {
  for (const pugi::xml_attribute a : n.attributes())
    if (xml_local_name(a.name()) == name) return a.value();
  return {};
}

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches a lone "+" as well as empty text, which would otherwise pass the loop untouched and
  // read as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and is accepted; a 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The last total option decides; none when it is unreadable or missing.
std::optional<std::uint64_t> service_total(pugi::xml_node reply) {
  const pugi::xml_node options = xml_find_descendant(reply, "opcionesRespuestaLocaliza");
  std::optional<std::uint64_t> total;
  // The walk begins at the options element itself; when the reply has none, the node is null and
  // the loop does not run.
  for (pugi::xml_node n = options; n; n = xml_next_below(n, options)) {
    if (!is_element(n, "opcion") || attribute(n, "tipo") != kTotalOptionType) continue;
    const auto text = xml_first_text(n);
    total = text ? unsigned_decimal(*text) : std::nullopt;
  }
  return total;
}

db::DehuItem item_read(pugi::xml_node item, bool notificaciones) {
  db::DehuItem d;
  d.puesta_disposicion = xml_descendant_text(item, "fechaPuestaDisposicion").value_or("");
  // An unreadable date becomes 0, which gives the item no deadline and sorts it to the front.
  d.puesta_disposicion_ts = dehu_date_parse(d.puesta_disposicion).value_or(0);
  if (const pugi::xml_node tipo = xml_find_descendant(item, "tipoEnvio")) {
    // The item's own tipoEnvio wins over the kind that was asked for. Text other than "2", empty
    // text included, makes it a communication; the query's kind counts only when the element is
    // absent.
    d.tipo = xml_first_text(tipo).value_or("") == "2" ? db::DehuTipo::Notificacion : db::DehuTipo::Comunicacion;
  } else {
    d.tipo = notificaciones ? db::DehuTipo::Notificacion : db::DehuTipo::Comunicacion;
  }
  // Only a dated notification gets a deadline: one made available at 1700000000 runs until
  // 1700864000. Without the date check, an unreadable date would give a deadline in January 1970.
  if (d.tipo == db::DehuTipo::Notificacion && d.puesta_disposicion_ts > 0)
    d.plazo_hasta_ts = d.puesta_disposicion_ts + kPlazoSeconds;
  d.identificador = xml_descendant_text(item, "identificador").value_or("");
  d.codigo_origen = xml_descendant_text(item, "codigoOrigen").value_or("");
  d.concepto = xml_descendant_text(item, "concepto").value_or("");
  d.descripcion = xml_descendant_text(item, "descripcion");
  d.emisor = organismo_name(item, "organismoEmisor").value_or(std::string(kUnknownIssuerText));
  d.emisor_raiz = organismo_name(item, "organismoEmisorRaiz");
  d.seen = false;
  return d;
}

}  // namespace

std::optional<std::string> organismo_name(pugi::xml_node item, std::string_view element) {
  const pugi::xml_node holder = xml_find_descendant(item, element);
  if (!holder) return std::nullopt;
  return xml_descendant_text(holder, "nombreOrganismo");
}

LocalizaResult localiza_read(pugi::xml_node reply, bool notificaciones) {
  LocalizaResult r;
  r.notificaciones = notificaciones;
  const pugi::xml_node envios = xml_find_descendant(reply, "envios");
  std::uint64_t listed = 0;
  for (pugi::xml_node n = envios; n; n = xml_next_below(n, envios)) {
    if (n == envios || !is_element(n, "item")) continue;
    // Counted before the cap is applied, so items that are not kept still reach the total.
    ++listed;
    if (r.items.size() < kLocalizaItemsMax) r.items.push_back(item_read(n, notificaciones));
  }
  // Only the first page is listed; the count is the service's when it gives one.
  r.total = listed;
  // The larger figure wins, so the total is never below what the reply itself lists. With 50 items
  // listed, a service total of 1200 gives 1200, while a total of 30 or an unreadable one leaves
  // 50.
  if (const auto total = service_total(reply)) r.total = std::max<std::uint64_t>(r.total, *total);
  return r;
}

std::expected<LocalizaResult, DehuError> localiza_query(const DehuClient& client, const SignerCert& cert,
                                                        std::string_view nif, bool notificaciones) {
  const std::string titular = util::ascii_uppercase(util::trim_white_space(nif));
  auto response = soap_exchange(client, DehuOperation::Localiza,
                                {{"nifTitular", titular}, {"tipoEnvio", notificaciones ? "2" : "1"}}, cert);
  if (!response) return std::unexpected(std::move(response.error()));
  return localiza_read(response->reply, notificaciones);
}

void dehu_items_sort(std::vector<db::DehuItem>& items) {
  // Being stable, the sort keeps notifications ahead of communications with the same date, because
  // dehu_check_target appends the communications second.
  std::stable_sort(items.begin(), items.end(), [](const db::DehuItem& a, const db::DehuItem& b) {
    return a.puesta_disposicion_ts < b.puesta_disposicion_ts;
  });
}

db::DehuStatus dehu_check_target(const DehuClient& client, const DehuTarget& target) {
  using Pair = std::pair<LocalizaResult, LocalizaResult>;
  // Both queries form one attempt, so the two counts come from the same certificate. If the second
  // query fails, the notifications already read are dropped with it.
  const std::function<std::expected<Pair, DehuError>(const SignerCert&)> both =
      [&](const SignerCert& cert) -> std::expected<Pair, DehuError> {
    auto notificaciones = localiza_query(client, cert, target.nif, true);
    if (!notificaciones) return std::unexpected(std::move(notificaciones.error()));
    auto comunicaciones = localiza_query(client, cert, target.nif, false);
    if (!comunicaciones) return std::unexpected(std::move(comunicaciones.error()));
    return Pair{std::move(*notificaciones), std::move(*comunicaciones)};
  };
  auto answered = dehu_with_certificates<Pair>(target.certs, both);

  db::DehuStatus s;
  s.fingerprint = target.holder_key;
  s.nif = target.nif;
  // Set before the outcome is looked at, so a failed check also carries its time. known_at is set
  // only at the end, after both answers were read.
  s.checked_at = util::system_time_unix_seconds();
  if (!answered) {
    s.error = answered.error().display();
    return s;
  }
  auto& [notificaciones, comunicaciones] = answered->value;
  s.notificaciones = notificaciones.total;
  s.comunicaciones = comunicaciones.total;
  s.items = std::move(notificaciones.items);
  s.items.insert(s.items.end(), std::make_move_iterator(comunicaciones.items.begin()),
                 std::make_move_iterator(comunicaciones.items.end()));
  dehu_items_sort(s.items);
  // The front holds the smallest date. Since undated items sort first, a single one of them leaves
  // oldest_ts unset even when other items have dates.
  if (!s.items.empty() && s.items.front().puesta_disposicion_ts > 0)
    s.oldest_ts = s.items.front().puesta_disposicion_ts;
  // The answer gives the certificate's position in target.certs, which is turned into its
  // fingerprint here.
  s.via = target.certs[answered->via].fingerprint;
  s.known_at = s.checked_at;
  return s;
}

std::vector<db::DehuStatus> dehu_check_all(const DehuClient& client, const std::vector<DehuTarget>& targets) {
  std::vector<db::DehuStatus> out;
  out.reserve(targets.size());
  // A holder whose check fails still adds a status with its error text, so results and targets
  // match by position.
  for (const auto& target : targets) out.push_back(dehu_check_target(client, target));
  return out;
}

}  // namespace vq::dehu
