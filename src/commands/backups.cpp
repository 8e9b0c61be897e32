/*
 * Answers the backup commands and lists the archived versions of one certificate. Both backup
 * commands share one body and differ only in the forced flag passed to the backup routine. The
 * history path turns a fingerprint into a file name prefix, walks the history folder under the
 * vault's mutex, parses each matching name into a kind and a stamp, sorts the result and replies
 * it as JSON pairs. Nothing but the file names is read: the archived files themselves stay
 * unopened.
 */
#include "commands/backups.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>

#include "commands/args.hpp"
#include "db/db.hpp"
#include "util/text.hpp"
#include "vault/backup.hpp"
#include "vault/dir_fd.hpp"
#include "vault/entries.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"

namespace vq::commands {

namespace fs = std::filesystem;
using vault::VaultState;

// Cutting at the first "-" means the result is never negative: "1700-2" gives 1700, while "-5"
// leaves an empty text and gives 0.
std::int64_t history_stamp(std::string_view field) {
  std::string_view text = field.substr(0, field.find('-'));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: from_chars stops quietly at the first non-digit, so "17x" would
  // otherwise count as 17.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// With prefix "AB.", the name "AB.meta.x.1700-1.json" gives kind "meta" and stamp 1700; the second
// field, "x", is skipped. A name with fewer than three fields after the prefix still counts as a
// version, with stamp 0.
std::optional<HistoryVersion> history_version_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  HistoryVersion version;
  const auto first_dot = rest.find('.');
  version.kind = std::string(rest.substr(0, first_dot));
  if (first_dot == rest.npos) return version;
  const std::string_view after_kind = rest.substr(first_dot + 1);
  const auto second_dot = after_kind.find('.');
  if (second_dot == after_kind.npos) return version;
  const std::string_view third = after_kind.substr(second_dot + 1);
  version.archived_at = history_stamp(third.substr(0, third.find('.')));
  return version;
}

std::expected<std::vector<HistoryVersion>, std::string> vault_history(VaultState& vault_state,
                                                                      std::string_view fingerprint) {
  std::lock_guard lock(vault_state.mutex);
  if (!vault_state.open) return std::unexpected(std::string(vault::kVaultNotOpenText));
  const std::string fp = vault::fingerprint_upper(fingerprint);
  std::vector<HistoryVersion> versions;
  // Checked after the open test, so a closed vault is an error even for a malformed fingerprint.
  if (!vault::fingerprint_is_sha256_hex(fp)) return versions;
  const std::string prefix = fp + ".";

  // Listed only in the history folder itself, never through a link in its place.
  if (auto opened = vault::vault_folders_open(vault_state.open->dir); !opened)
    return std::unexpected(opened.error().display());
  std::error_code ec;
  fs::directory_iterator it(vault::history_dir(vault_state.open->dir), ec);
  if (ec) return versions;  // never archived: no folder yet
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the versions found so far instead of reporting an error.
    if (ec) break;
    if (auto v = history_version_of(util::utf8_lossy(it->path().filename().native()), prefix)) {
      versions.push_back(std::move(*v));
    }
  }
  std::ranges::stable_sort(
      versions, [](const HistoryVersion& a, const HistoryVersion& b) { return a.archived_at > b.archived_at; });
  return versions;
}

Json vault_history_json(const std::vector<HistoryVersion>& versions) {
  Json out = Json::array();
  for (const auto& v : versions) out.push_back(Json::array({v.kind, v.archived_at}));
  return out;
}

namespace {

void backup_command(CommandCall&& call, bool forced) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto written = vault::run_backup(**db, **vault_state, forced);
  if (!written) return call.reply.failure(std::move(written.error()));
  // A run that ends without error but with no result replies null, so the caller can tell it from
  // a failure.
  call.reply.success(*written ? Json(**written) : Json(nullptr));
}

}  // namespace

void backup_if_due_command(CommandCall&& call) { backup_command(std::move(call), false); }
void backup_now_command(CommandCall&& call) { backup_command(std::move(call), true); }

void vault_history_command(CommandCall&& call) {
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto fingerprint = arg_text(call, "fingerprint");
  if (!fingerprint) return call.reply.failure(std::move(fingerprint.error()));
  auto versions = vault_history(**vault_state, *fingerprint);
  if (!versions) return call.reply.failure(std::move(versions.error()));
  call.reply.success(vault_history_json(*versions));
}

}  // namespace vq::commands
