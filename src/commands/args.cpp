/*
 * Looks up command arguments, checks paths and fingerprints, and words the failures. A lookup
 * starts in find_arg, the header's templates turn the found JSON into a typed value, and the
 * readers here add their own check on top. Failures travel as the error text of the result: lookup
 * and type errors come wrapped as "invalid args", while a refused path or fingerprint gives its
 * bare text.
 */
#include "commands/args.hpp"

#include "vault/transfer.hpp"

namespace vq::commands {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return out;
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
  return out;
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  std::string out = "state not managed for field `";
  out.append(key)
      .append("` on command `")
      .append(command)
      .append("`. You must call `.manage()` before using this command");
  return out;
}

bool path_text_usable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

ArgResult<std::string> arg_path(const CommandCall& call, std::string_view key) {
  auto text = arg_text(call, key);
  if (text && !path_text_usable(*text)) return std::unexpected(std::string(kPathNulText));
  return text;
}

ArgResult<std::optional<std::string>> arg_optional_path(const CommandCall& call, std::string_view key) {
  auto text = arg_optional_text(call, key);
  // Three steps in order: the read succeeded, a value is present, and only then is its text
  // examined. An absent path therefore passes as nullopt.
  if (text && *text && !path_text_usable(**text)) return std::unexpected(std::string(kPathNulText));
  return text;
}

ArgResult<void> fingerprints_checked(const std::vector<std::string>& fingerprints) {
  // The first bad fingerprint ends the check, and an empty list passes.
  for (const auto& fp : fingerprints) {
    if (!vault::fingerprint_valid(fp)) return std::unexpected(std::string(vault::kBadFingerprintText));
  }
  return {};
}

ArgResult<std::string> arg_fingerprint(const CommandCall& call, std::string_view key) {
  auto text = arg_text(call, key);
  if (text && !vault::fingerprint_valid(*text)) return std::unexpected(std::string(vault::kBadFingerprintText));
  return text;
}

ArgResult<std::vector<std::string>> arg_fingerprint_list(const CommandCall& call, std::string_view key) {
  auto list = arg_text_list(call, key);
  if (!list) return list;
  if (auto checked = fingerprints_checked(*list); !checked) return std::unexpected(std::move(checked.error()));
  return list;
}

json::Read<Json> record_from_array(const Json& value, std::span<const std::string_view> keys, std::string_view record) {
  if (!value.is_array()) return value;
  // The lengths must agree before the loop below, which indexes the array by key position. With
  // keys "a" and "b", the array [1, 2] becomes {"a": 1, "b": 2}.
  if (value.size() != keys.size()) {
    return std::unexpected(json::JsonError{"invalid length " + std::to_string(value.size()) + ", expected struct " +
                                               std::string(record) + " with " + std::to_string(keys.size()) +
                                               " elements",
                                           {},
                                           {}});
  }
  Json object = Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) object[std::string(keys[i])] = value[i];
  return object;
}

namespace detail {

ArgResult<const Json*> find_arg(const CommandCall& call, std::string_view key) {
  // This test must precede std::get<Json>, which throws when the variant holds the bytes instead.
  if (std::holds_alternative<util::Bytes>(call.payload)) {
    return std::unexpected(invalid_args_text(key, call.name, bytes_payload_cause(call.name, key)));
  }
  const Json& args = std::get<Json>(call.payload);
  // Arguments that are not an object count as a missing key: arg reports it, arg_optional gives
  // nullopt.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  // The pointer refers into the call's own payload, so it is valid only while that call lives
  // unchanged. A stored null is still found here, and arg_optional treats it as absent.
  return &*it;
}

}  // namespace detail
}  // namespace vq::commands
