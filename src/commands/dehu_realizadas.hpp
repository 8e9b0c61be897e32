// The delivered-items commands: the list of what the service delivered to
// each holder (optionally searching it again first), the download of chosen
// documents of one holder, and the unattended search and download of every
// watched holder. Each runs as a task; the service exchanges run on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/call.hpp"
#include "db/dehu_realizadas.hpp"
#include "dehu/config.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct VaultState;
}

namespace vq::commands {

// A holder key is searched again by the automatic command only this long after its
// last search (20 hours and 1 second).
inline constexpr std::int64_t kRealizadasAutoInterval = 72'001;
// The automatic command downloads only items made available less than this
// long ago (29 days).
inline constexpr std::int64_t kRealizadasAutoWindow = 2'505'600;

using AsyncDone = std::move_only_function<void(std::expected<void, std::string>)>;

// The search of the holder keys: resolution and recording on the calling task,
// the exchanges as one blocking task; `done` runs once, on a worker.
void realizadas_search(std::shared_ptr<const dehu::DehuClient> client, std::shared_ptr<db::Db> db,
                       std::vector<std::string> holder_keys, AsyncDone done);

// The download of the chosen items of one holder key, recorded on their rows and as
// download marks; `done` runs once, on a worker.
void realizadas_download(std::shared_ptr<const dehu::DehuClient> client, std::shared_ptr<db::Db> db,
                         const std::string& holder_key, const std::vector<std::string>& identificadores,
                         AsyncDone done);

// What the automatic command decides from what is stored before its search.
struct AutoPlan {
  std::vector<std::string> holder_keys;                       // to search, in watched order
  std::unordered_map<std::string, std::int64_t> last_search;  // upper-cased holder key to checked_at
  std::unordered_set<std::string> known;                      // every stored identificador
};
AutoPlan realizadas_auto_plan(const std::vector<std::string>& watched, const std::vector<db::DehuDownloadReply>& stored,
                              std::int64_t now);

// The identificadores of a reply's rows that the automatic command downloads:
// no saved file, no download error, not saved by another PC, and made
// available after now minus kRealizadasAutoWindow; in row order.
std::vector<std::string> realizadas_auto_candidates(const db::DehuDownloadReply& reply, std::int64_t now);

// "dehu_realizadas" {fingerprints, refresh}.
void dehu_realizadas_command(CommandCall&& call);
// "dehu_download" {fingerprint, identificadores}.
void dehu_download_command(CommandCall&& call);
// "dehu_realizadas_auto": no arguments; replies {searched, new_items, downloaded}.
void dehu_realizadas_auto_command(CommandCall&& call);

}  // namespace vq::commands
