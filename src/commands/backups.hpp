// The backup commands (backup_if_due, backup_now: the routine of
// vault/backup.hpp) and vault_history, the earlier versions that the vault
// keeps of one certificate's entry files in "certs/history".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "vault/state.hpp"

namespace vq::commands {

// One archived version: the kind of entry ("meta", "p12", or whatever the
// name holds) and when it was archived (Unix seconds; 0 when the name says
// nothing usable).
struct HistoryVersion {
  std::string kind;
  std::int64_t archived_at = 0;

  bool operator==(const HistoryVersion&) const = default;
};

// The stamp of a history name's third field: the text before the first "-"
// as a signed 64-bit decimal number with an optional leading sign; 0 for an
// empty text, a lone sign, anything else than digits, or a number out of range.
std::int64_t history_stamp(std::string_view field);

// The version a history file name stands for when it begins with prefix
// ("{FP}."; case-sensitive); none otherwise. The rest of the name is split at
// every ".": the kind is the first field, the stamp comes from the third.
std::optional<HistoryVersion> history_version_of(std::string_view name, std::string_view prefix);

// The versions of one certificate, newest first (equal stamps keep the
// folder's listing order). A fingerprint that is not 64 hexadecimal digits
// names no certificate: the empty list, without looking at any folder. A
// history folder that cannot be listed gives the empty list too.
std::expected<std::vector<HistoryVersion>, std::string> vault_history(vault::VaultState& vault_state,
                                                                      std::string_view fingerprint);

// [[kind, stamp], ...]
Json vault_history_json(const std::vector<HistoryVersion>& versions);

void backup_if_due_command(CommandCall&& call);  // states "db", "vault_state"
void backup_now_command(CommandCall&& call);     // states "db", "vault_state"
void vault_history_command(CommandCall&& call);  // state "vault_state"; "fingerprint"

}  // namespace vq::commands
