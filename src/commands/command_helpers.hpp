// Small helpers shared by the command functions: the first failure among
// decoded arguments, and the running of a body on the blocking pool with its
// reply from there (the one way for commands and shell modules alike).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "commands/call.hpp"

namespace vq::commands {

// The error text of the first failed result, in argument order (states first,
// then the arguments from left to right), or none when all succeeded.
template <class... Results>
std::optional<std::string> first_failure(const Results&... results) {
  std::optional<std::string> out;
  ((!out && !results ? (out = results.error(), 0) : 0), ...);
  return out;
}

// The result of a command body: its JSON reply or its failure text.
using BodyResult = std::expected<Json, std::string>;
using BlockingBody = std::move_only_function<BodyResult()>;

// Runs the body on the blocking pool of the process runtime and sends its
// result through the reply from there, in the same form an inline body gives.
// The main thread returns at once, so that a key derivation (64 MiB, three
// passes) never freezes the window. A body that never ran because the
// runtime shut down answers with the runtime's cancellation text.
void reply_from_blocking_pool(Reply reply, BlockingBody body);

}  // namespace vq::commands
