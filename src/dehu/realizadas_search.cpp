/*
 * Collects the delivered items of each holder page by page and hands the outcomes to the store.
 * The network half (realizadas_search_blocking, realizadas_search_target, search_kind) takes no
 * database and turns a failure into the error of that target's result, so one holder's failure
 * does not stop the next. The record functions then write those results, and the failures known
 * before the search, through the same store call.
 */
#include "dehu/realizadas_search.hpp"

#include "dehu/soap_exchange.hpp"
#include "util/clock.hpp"

namespace vq::dehu {

namespace {

// Every page of one kind with one certificate, appended to `items`.
std::expected<void, DehuError> search_kind(const RealizadasPageFetch& fetch, const SignerCert& cert,
                                           std::string_view nif, bool notificaciones, std::int64_t desde,
                                           std::vector<db::Realizada>& items) {
  // Pages count from 1. With total_paginas at 3 the loop asks for pages 1, 2 and 3; with 0, which
  // is also what an unreadable number gives, it stops after page 1.
  for (std::uint32_t page = 1; page <= kRealizadasMaxPages; ++page) {
    auto got = fetch(cert, nif, notificaciones, desde, page);
    if (!got) return std::unexpected(std::move(got.error()));
    // An empty page ends the kind even when total_paginas promises more.
    if (got->items.empty()) break;
    for (auto& item : got->items) items.push_back(std::move(item));
    if (page >= got->total_paginas) break;
  }
  return {};
}

}  // namespace

RealizadasSearchResult realizadas_search_target(const RealizadasPageFetch& fetch, const DehuTarget& target,
                                                std::int64_t now) {
  // The same start date serves both kinds and every certificate tried.
  const std::int64_t desde = now - kRealizadasWindowSeconds;
  // Both kinds with one certificate; a failure drops what it had received.
  auto found = dehu_with_certificates<std::vector<db::Realizada>>(
      target.certs, [&](const SignerCert& cert) -> std::expected<std::vector<db::Realizada>, DehuError> {
        // The list belongs to one attempt, so the next certificate starts empty and cannot
        // duplicate items.
        std::vector<db::Realizada> items;
        if (auto n = search_kind(fetch, cert, target.nif, true, desde, items); !n)
          return std::unexpected(std::move(n.error()));
        if (auto c = search_kind(fetch, cert, target.nif, false, desde, items); !c)
          return std::unexpected(std::move(c.error()));
        return items;
      });
  if (!found) return {target.holder_key, {}, now, found.error().display()};
  return {target.holder_key, std::move(found->value), now, std::nullopt};
}

std::vector<RealizadasSearchResult> realizadas_search_blocking(const DehuClient& client,
                                                               const std::vector<DehuTarget>& targets) {
  // The client is captured by reference, which holds because fetch does not outlive this call.
  const RealizadasPageFetch fetch = [&client](const SignerCert& cert, std::string_view nif, bool notificaciones,
                                              std::int64_t desde, std::uint32_t pagina) {
    return localiza_realizadas_page(client, cert, nif, notificaciones, desde, pagina);
  };
  std::vector<RealizadasSearchResult> out;
  out.reserve(targets.size());
  for (const auto& target : targets) {
    // Read inside the loop because earlier targets may have taken long; it sets both the target's
    // window and its checked_at.
    const std::int64_t now = util::system_time_unix_seconds();
    out.push_back(realizadas_search_target(fetch, target, now));
  }
  return out;
}

std::expected<void, std::string> realizadas_search_record_failed(db::Db& db,
                                                                 const std::vector<db::DehuStatus>& failed) {
  for (const auto& status : failed) {
    if (auto w = db::dehu_realizadas_record_search(db, status.fingerprint, {}, status.checked_at, status.error); !w)
      return std::unexpected(w.error().display());
  }
  return {};
}

std::expected<void, std::string> realizadas_search_record(db::Db& db,
                                                          const std::vector<RealizadasSearchResult>& results) {
  for (const auto& r : results) {
    if (auto w = db::dehu_realizadas_record_search(db, r.holder_key, r.items, r.checked_at, r.error); !w)
      return std::unexpected(w.error().display());
  }
  return {};
}

std::uint64_t realizadas_new_filter(const std::vector<db::DehuDownloadReply>& replies,
                                    const std::unordered_set<std::string>& known) {
  // With A and B under one holder, A under another and only A known, the count is 1; with nothing
  // known it is 3.
  std::uint64_t count = 0;
  for (const auto& reply : replies)
    for (const auto& row : reply.items) count += known.contains(row.item.identificador) ? 0 : 1;
  return count;
}

}  // namespace vq::dehu
