// Reading a call's arguments by key and looking up shared states by type,
// with the channel's own failure texts:
//   "invalid args `{key}` for command `{command}`: {cause}"
//   "state not managed for field `{key}` on command `{command}`. You must call `.manage()` before using this command"
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"

namespace vq::commands {

template <class T>
using ArgResult = std::expected<T, std::string>;

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_cause(std::string_view command, std::string_view key);
std::string bytes_payload_cause(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view key, std::string_view command);

namespace detail {
// The value under the key; nullptr when the key (or the whole object) is
// absent; an error text for a bytes payload.
ArgResult<const Json*> find_arg(const CommandCall& call, std::string_view key);
}  // namespace detail

// A required argument of any type that json::JsonRead reads (text, flag, list
// of texts, records, lists of pairs, ...).
template <class T>
ArgResult<T> arg(const CommandCall& call, std::string_view key) {
  auto found = detail::find_arg(call, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(invalid_args_text(key, call.name, missing_key_cause(call.name, key)));
  auto value = json::read_as<T>(**found);
  if (!value) return std::unexpected(invalid_args_text(key, call.name, value.error().display()));
  return std::move(*value);
}

// An optional argument: a missing key and null both give nullopt.
template <class T>
ArgResult<std::optional<T>> arg_optional(const CommandCall& call, std::string_view key) {
  auto found = detail::find_arg(call, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || (*found)->is_null()) return std::optional<T>{};
  auto value = json::read_as<T>(**found);
  if (!value) return std::unexpected(invalid_args_text(key, call.name, value.error().display()));
  return std::optional<T>(std::move(*value));
}

// A record given as an array of its field values in field order is read as
// the object with those keys; any other value is returned as it is. An array
// of another length is the reader's "invalid length" error.
json::Read<Json> record_from_array(const Json& value, std::span<const std::string_view> keys, std::string_view record);

// A required record argument that the page may send as an object (its fields
// by key) or as an array (its fields in the order of `keys`); `record` names
// it in the length error ("invalid length 4, expected struct Profile with 5
// elements").
template <class T>
ArgResult<T> arg_record(const CommandCall& call, std::string_view key, std::span<const std::string_view> keys,
                        std::string_view record) {
  auto raw = arg<Json>(call, key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto object = record_from_array(*raw, keys, record);
  if (!object) return std::unexpected(invalid_args_text(key, call.name, object.error().display()));
  auto value = json::read_as<T>(*object);
  if (!value) return std::unexpected(invalid_args_text(key, call.name, value.error().display()));
  return std::move(*value);
}

inline ArgResult<std::string> arg_text(const CommandCall& c, std::string_view key) { return arg<std::string>(c, key); }
inline ArgResult<bool> arg_bool(const CommandCall& c, std::string_view key) { return arg<bool>(c, key); }
inline ArgResult<std::vector<std::string>> arg_text_list(const CommandCall& c, std::string_view key) {
  return arg<std::vector<std::string>>(c, key);
}
inline ArgResult<std::optional<std::string>> arg_optional_text(const CommandCall& c, std::string_view key) {
  return arg_optional<std::string>(c, key);
}
inline ArgResult<std::optional<std::vector<std::string>>> arg_optional_text_list(const CommandCall& c,
                                                                                 std::string_view key) {
  return arg_optional<std::vector<std::string>>(c, key);
}

// The refusal of a path argument that holds a NUL, before any work is done.
inline constexpr std::string_view kPathNulText = "ruta no válida: contiene un carácter nulo";

// True when the text can name a file: no NUL inside (the system calls would
// cut the path there and use another name than the one given).
bool path_text_usable(std::string_view text);

// A path argument: a text without NUL (kPathNulText otherwise).
ArgResult<std::string> arg_path(const CommandCall& call, std::string_view key);
// An optional path argument: missing or null give nullopt.
ArgResult<std::optional<std::string>> arg_optional_path(const CommandCall& call, std::string_view key);
// A certificate fingerprint argument: 64 hexadecimal digits, either case,
// given back as sent (vault::kBadFingerprintText otherwise).
ArgResult<std::string> arg_fingerprint(const CommandCall& call, std::string_view key);
// A list of fingerprints: every one must pass the same check.
ArgResult<std::vector<std::string>> arg_fingerprint_list(const CommandCall& call, std::string_view key);
// The check alone, for fingerprints carried inside a record or a list.
ArgResult<void> fingerprints_checked(const std::vector<std::string>& fingerprints);

// A shared state that must be there, registered with AppHandle::manage (the
// start-up hook registers `db::Db` as "db" and `vault::VaultState` as
// "vault_state"); `key` (and `command`) only name it in the failure text. The
// second form serves work that looks a state up later, from the application
// handle alone.
template <class T>
ArgResult<std::shared_ptr<T>> state(const util::AppHandle& app, std::string_view key, std::string_view command) {
  std::shared_ptr<T> s = app.state<T>();
  if (!s) return std::unexpected(state_not_managed_text(key, command));
  return s;
}
template <class T>
ArgResult<std::shared_ptr<T>> state(const CommandCall& call, std::string_view key) {
  if (!call.app) return std::unexpected(state_not_managed_text(key, call.name));
  return state<T>(*call.app, key, call.name);
}

// A shared state that may be absent (the service addresses and the file
// opener that tests register in place of the build's): the registered one,
// or nullptr, and the body falls back to the build's own.
template <class T>
std::shared_ptr<T> optional_state(const CommandCall& call) {
  return call.app ? call.app->state<T>() : nullptr;
}

}  // namespace vq::commands
