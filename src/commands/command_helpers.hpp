// The running of a body's slow part on the blocking pool with its reply from
// there (the one way for commands and shell modules alike).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "commands/call.hpp"

namespace vq::commands {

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
