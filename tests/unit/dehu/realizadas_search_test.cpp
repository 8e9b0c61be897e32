// The delivered-items search over a scripted page source: which pages are
// asked for (at most 10 per kind and certificate), the 29-day window, the
// certificate fallback and what a failure leaves; and the count of new items.
#include "dehu/realizadas_search.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vq;
using namespace vq::dehu;

namespace {

struct Asked {
  std::string fingerprint;
  bool notificaciones;
  std::int64_t desde;
  std::uint32_t pagina;
  bool operator==(const Asked&) const = default;
};

// Pages per (fingerprint, kind): each page a number of items and the
// totalPaginas it claims; a page beyond the list is empty. A failure is
// scripted by (fingerprint, kind, page).
struct FakeService {
  struct Kind {
    std::uint32_t total = 0;
    std::size_t per_page = 1;
    std::uint32_t pages_with_items = 1000;
  };
  std::map<std::pair<std::string, bool>, Kind> kinds;
  std::map<std::tuple<std::string, bool, std::uint32_t>, DehuError> failures;
  std::vector<Asked> asked;

  RealizadasPageFetch fetch() {
    return [this](const SignerCert& cert, std::string_view, bool n, std::int64_t desde,
                  std::uint32_t p) -> std::expected<RealizadasPage, DehuError> {
      asked.push_back({cert.fingerprint, n, desde, p});
      if (auto f = failures.find({cert.fingerprint, n, p}); f != failures.end()) return std::unexpected(f->second);
      RealizadasPage page;
      const auto k = kinds.find({cert.fingerprint, n});
      if (k == kinds.end()) return page;
      page.total_paginas = k->second.total;
      page.pagina_actual = p;
      if (p <= k->second.pages_with_items)
        for (std::size_t i = 0; i < k->second.per_page; ++i) {
          db::Realizada r;
          r.identificador = cert.fingerprint + (n ? "-N" : "-C") + std::to_string(p) + "-" + std::to_string(i);
          page.items.push_back(r);
        }
      return page;
    };
  }

  std::vector<std::uint32_t> pages(bool n) const {
    std::vector<std::uint32_t> out;
    for (const auto& a : asked)
      if (a.notificaciones == n) out.push_back(a.pagina);
    return out;
  }
};

DehuTarget target(std::vector<std::string> fps) {
  DehuTarget t{"clave", "12345678Z", "Ana", {}};
  for (auto& fp : fps) t.certs.push_back({fp, {}});
  return t;
}

std::vector<std::uint32_t> upto(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

constexpr std::int64_t kNow = 1'800'000'000;

TEST(RealizadasSearch, PagesAskedPerKindUpToTheTotalAndTheCap) {
  struct Case {
    std::uint32_t total;
    std::uint32_t pages_with_items;
    std::vector<std::uint32_t> asked;
  };
  const std::vector<Case> cases = {
      {3, 1000, upto(3)},   {25, 1000, upto(10)},                  // the cap
      {10, 1000, upto(10)}, {11, 1000, upto(10)}, {0, 1000, {1}},  // a missing or unreadable total: the first page only
      {1, 1000, {1}},       {8, 2, upto(3)},                       // an empty page ends the kind at once
  };
  for (const auto& c : cases) {
    FakeService s;
    s.kinds[{"A", true}] = {c.total, 2, c.pages_with_items};
    s.kinds[{"A", false}] = {c.total, 1, c.pages_with_items};
    const auto r = realizadas_search_target(s.fetch(), target({"A"}), kNow);
    EXPECT_EQ(s.pages(true), c.asked) << c.total;
    EXPECT_EQ(s.pages(false), c.asked) << c.total;
    const std::size_t with_items = std::min<std::size_t>(c.asked.size(), c.pages_with_items);
    EXPECT_EQ(r.items.size(), with_items * 3) << c.total;
    EXPECT_EQ(r.error, std::nullopt);
  }
}

TEST(RealizadasSearch, WindowIsTwentyNineDaysBeforeTheStartForEveryRequest) {
  FakeService s;
  s.kinds[{"A", true}] = {3, 1, 1000};
  s.kinds[{"A", false}] = {2, 1, 1000};
  const auto r = realizadas_search_target(s.fetch(), target({"A"}), kNow);
  ASSERT_EQ(s.asked.size(), 5u);
  for (const auto& a : s.asked) EXPECT_EQ(a.desde, kNow - 2'505'600);
  EXPECT_EQ(r.checked_at, kNow);
  EXPECT_EQ(r.holder_key, "clave");
  // Notifications first, then communications, each page in order.
  EXPECT_EQ(r.items.front().identificador, "A-N1-0");
  EXPECT_EQ(r.items.back().identificador, "A-C2-0");
}

TEST(RealizadasSearch, FallbackRepeatsBothKindsWithTheNextCertificate) {
  FakeService s;
  s.kinds[{"A", true}] = {2, 1, 1000};
  s.kinds[{"B", true}] = {1, 1, 1000};
  s.kinds[{"B", false}] = {1, 1, 1000};
  s.failures[{"A", false, 1}] = DehuError::rejected("4102", "no autorizado");
  const auto r = realizadas_search_target(s.fetch(), target({"A", "B"}), kNow);
  EXPECT_EQ(r.error, std::nullopt);
  // A's notifications are dropped; B starts again from notifications page 1.
  EXPECT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].identificador, "B-N1-0");
  EXPECT_EQ((std::vector<Asked>{s.asked.begin() + 3, s.asked.end()}),
            (std::vector<Asked>{{"B", true, kNow - 2'505'600, 1}, {"B", false, kNow - 2'505'600, 1}}));
}

TEST(RealizadasSearch, FailuresThatEndTheSearch) {
  {  // another code stops at once, even with a second certificate
    FakeService s;
    s.failures[{"A", true, 1}] = DehuError::connection("caído");
    const auto r = realizadas_search_target(s.fetch(), target({"A", "B"}), kNow);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.error, DehuError::connection("caído").display());
    EXPECT_EQ(s.asked.size(), 1u);
  }
  {  // 4101 with the only certificate: its display text
    FakeService s;
    s.kinds[{"A", true}] = {1, 1, 1000};
    s.failures[{"A", false, 1}] = DehuError::rejected("4101", "titular desconocido");
    const auto r = realizadas_search_target(s.fetch(), target({"A"}), kNow);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.error, "DEHú ha rechazado la consulta (4101): titular desconocido");
  }
  {  // no certificate: nothing asked
    FakeService s;
    const auto r = realizadas_search_target(s.fetch(), target({}), kNow);
    EXPECT_EQ(r.error, "respuesta de DEHú no reconocida: sin certificados");
    EXPECT_TRUE(s.asked.empty());
  }
}

TEST(RealizadasNewFilter, CountsListingsNotInTheKnownSet) {
  auto reply = [](std::string fp, std::vector<std::string> ids) {
    db::DehuDownloadReply r{std::move(fp), 0, std::nullopt, {}};
    for (auto& id : ids) {
      db::RealizadaRow row;
      row.item.identificador = id;
      r.items.push_back(row);
    }
    return r;
  };
  const std::vector<db::DehuDownloadReply> replies = {reply("A", {"1", "2", "3"}), reply("B", {"3", "4"})};
  EXPECT_EQ(realizadas_new_filter(replies, {}), 5u);
  EXPECT_EQ(realizadas_new_filter(replies, {"1", "2", "3", "4"}), 0u);
  EXPECT_EQ(realizadas_new_filter(replies, {"1", "2"}), 3u);  // "3" counted under both holder keys
  EXPECT_EQ(realizadas_new_filter(replies, {"1", "2", "3", "4", "x"}), 0u);
  EXPECT_EQ(realizadas_new_filter({reply("C", {"n1"})}, {"N1"}), 1u);  // byte for byte
}

}  // namespace
