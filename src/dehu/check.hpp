// The pending-items check: the Localiza query, asked once for notifications
// and once for communications, and the per-holder check that condenses both
// answers into the holder's status, moving on to the next signing
// certificate on a refusal with code 4101, 4102 or 4103.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/dehu_status.hpp"
#include "dehu/config.hpp"
#include "dehu/error.hpp"
#include "dehu/targets.hpp"

namespace vq::dehu {

inline constexpr std::string_view kUnknownIssuerText = "Organismo desconocido";
inline constexpr std::string_view kTotalOptionType = "dehu.paginador.totalResultados";
// A notification's ten days from being made available.
inline constexpr std::int64_t kPlazoSeconds = 864'000;

// The most items one Localiza reply gives a holder's status. The check reads
// only the first page of the service's list (its count comes from the
// service's total), and 500 envíos of one kind is far more than one page of
// the service holds. A reply that lists more keeps its first 500 in the
// reply's order; the others are counted in the total, not stored.
inline constexpr std::size_t kLocalizaItemsMax = 500;

// The outcome of one Localiza query.
struct LocalizaResult {
  std::vector<db::DehuItem> items;  // the reply's first page, in its order, at most kLocalizaItemsMax
  std::uint64_t total = 0;          // pending envíos of the kind asked for
  bool notificaciones = true;       // the kind asked for
};

// The text of the first nombreOrganismo inside the first element of this
// (local) name inside the item; none when either is missing or empty.
std::optional<std::string> organismo_name(pugi::xml_node item, std::string_view element);

// Reads a checked RespuestaLocaliza element.
LocalizaResult localiza_read(pugi::xml_node reply, bool notificaciones);

// One signed Localiza exchange for the holder's NIF (trimmed, ASCII
// upper-cased): tipoEnvio "2" for notifications, "1" for communications.
std::expected<LocalizaResult, DehuError> localiza_query(const DehuClient& client, const SignerCert& cert,
                                                        std::string_view nif, bool notificaciones);

// Oldest first (stable), unreadable dates (0) before every other.
void dehu_items_sort(std::vector<db::DehuItem>& items);

// Both queries with each certificate in turn; a certificate counts only when
// both of its queries succeed. Always a status: a failure is its error text
// (the display text of the last error), with no items and both counts 0.
db::DehuStatus dehu_check_target(const DehuClient& client, const DehuTarget& target);

// The targets one after the other, one status each, in their order.
std::vector<db::DehuStatus> dehu_check_all(const DehuClient& client, const std::vector<DehuTarget>& targets);

}  // namespace vq::dehu
