// The delivered-items search: for each holder, every page of notifications
// and then of communications listed since 29 days before the search started
// (at most 10 pages of each kind per certificate), trying the holder's
// certificates in turn; then each holder's items, time and error recorded in
// the local store. The commands read the stored data back afterwards.
//
// Split where the commands put it: the resolution and the recording run on the
// command's task, the exchanges on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/db.hpp"
#include "db/dehu_realizadas.hpp"
#include "dehu/config.hpp"
#include "dehu/realizadas.hpp"
#include "dehu/targets.hpp"

namespace vq::dehu {

// fechaDesde is the search's start time minus this (29 days).
inline constexpr std::int64_t kRealizadasWindowSeconds = 2'505'600;
// The highest page asked for, per kind and per certificate.
inline constexpr std::uint32_t kRealizadasMaxPages = 10;
inline constexpr std::string_view kNoCertificatesText = "sin certificados";

// The search of one target.
struct RealizadasSearchResult {
  std::string holder_key;
  std::vector<db::Realizada> items;  // notifications page by page, then communications; empty on failure
  std::int64_t checked_at = 0;       // when the search of this target started
  std::optional<std::string> error;  // the display text of the error that ended it

  bool operator==(const RealizadasSearchResult&) const = default;
};

// One page of one kind: (certificate, nif, notificaciones, fecha_desde, pagina).
using RealizadasPageFetch = std::function<std::expected<RealizadasPage, DehuError>(
    const SignerCert& cert, std::string_view nif, bool notificaciones, std::int64_t fecha_desde, std::uint32_t pagina)>;

// The search of one target over a page source, started at `now`.
RealizadasSearchResult realizadas_search_target(const RealizadasPageFetch& fetch, const DehuTarget& target,
                                                std::int64_t now);

// The targets one after the other against the service, each with its own
// start time read from the clock. Never fails, never touches the store.
std::vector<RealizadasSearchResult> realizadas_search_blocking(const DehuClient& client,
                                                               const std::vector<DehuTarget>& targets);

// Records the failed holder keys of the resolution (no items, their error), in
// order. The first store failure ends it with the database error's text.
std::expected<void, std::string> realizadas_search_record_failed(db::Db& db, const std::vector<db::DehuStatus>& failed);

// Records each result in order, one transaction per holder key; the first store
// failure ends it with the database error's text (earlier ones stay).
std::expected<void, std::string> realizadas_search_record(db::Db& db,
                                                          const std::vector<RealizadasSearchResult>& results);

// The number of listed items, over all the replies, whose identificador is
// not in `known` (byte for byte); an item listed under two holder keys counts twice.
std::uint64_t realizadas_new_filter(const std::vector<db::DehuDownloadReply>& replies,
                                    const std::unordered_set<std::string>& known);

}  // namespace vq::dehu
