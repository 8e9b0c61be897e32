// The automatic delivered-items command's choices: which holder keys are searched
// again (20 hours and 1 second after their last search) and which items are
// downloaded (recent, never saved, never failed, not saved by another PC).
#include "commands/dehu_realizadas.hpp"

#include <gtest/gtest.h>

using namespace vq;
using namespace vq::commands;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

db::RealizadaRow row(std::string id, std::int64_t ts) {
  db::RealizadaRow r;
  r.item.identificador = std::move(id);
  r.item.puesta_disposicion_ts = ts;
  return r;
}

TEST(RealizadasAuto, ClavesSearchedAgainAfterTheInterval) {
  const std::vector<db::DehuDownloadReply> stored = {
      {"AA", kNow - 72'000, std::nullopt, {row("1", 0)}},
      {"BB", kNow - 72'001, std::nullopt, {row("2", 0)}},
      {"NIF:X1", kNow + 50, std::nullopt, {}},  // dated in the future: not due
      {"CC", kNow - 100'000, "caído", {row("3", 0), row("1", 0)}},
  };
  const auto plan = realizadas_auto_plan({"aa", "bb", "NIF:X1", "cc", "DD"}, stored, kNow);
  EXPECT_EQ(plan.holder_keys, (std::vector<std::string>{"bb", "cc", "DD"}));
  EXPECT_EQ(plan.known, (std::unordered_set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(plan.last_search.at("AA"), kNow - 72'000);

  EXPECT_TRUE(realizadas_auto_plan({}, stored, kNow).holder_keys.empty());
}

TEST(RealizadasAuto, CandidatesAreRecentUnsavedItems) {
  db::DehuDownloadReply reply{"AA", kNow, std::nullopt, {}};
  reply.items.push_back(row("nuevo", kNow - 10));
  reply.items.push_back(row("limite", kNow - 2'505'600));  // exactly 29 days: too old
  reply.items.push_back(row("casi", kNow - 2'505'599));
  auto saved = row("guardado", kNow);
  saved.file_path = "/d/x.pdf";
  reply.items.push_back(saved);
  auto failed = row("fallido", kNow);
  failed.download_error = "no";
  reply.items.push_back(failed);
  auto shared = row("otro-pc", kNow);
  shared.shared_by = "ana@pc2";
  shared.shared_at = kNow;
  reply.items.push_back(shared);
  EXPECT_EQ(realizadas_auto_candidates(reply, kNow), (std::vector<std::string>{"nuevo", "casi"}));
}

}  // namespace
