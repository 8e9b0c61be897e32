// The running of a body's slow part on the blocking pool, and its reply or its
// continuation from there (the one way for commands and shell modules alike).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "commands/call.hpp"
#include "commands/runtime.hpp"

namespace vq::commands {

// The result of a command body: its JSON reply or its failure text.
using BodyResult = std::expected<Json, std::string>;
using BlockingBody = std::move_only_function<BodyResult()>;

namespace detail {
template <class T>
struct PoolResult {
  using type = std::expected<T, std::string>;
};
// Work that can fail with a text already: its failure and the runtime's are
// handed on the same way.
template <class T>
struct PoolResult<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
};
}  // namespace detail

// What the continuation of pool work receives: the work's value, or a failure
// text (the work's own, or the runtime's cancellation text).
template <class T>
using PoolResult = typename detail::PoolResult<T>::type;

// Runs the work on the blocking pool of the process runtime, then its
// continuation as a task of the runtime with the result. Work that never ran
// because the runtime shut down hands the runtime's cancellation text on.
template <class T>
void run_on_blocking_pool(std::move_only_function<T()> work, std::move_only_function<void(PoolResult<T>)> then) {
  TaskRuntime::global().spawn_blocking<T>(std::move(work),
                                          [then = std::move(then)](std::expected<T, JoinError> done) mutable {
                                            if (!done) return then(std::unexpected(done.error().display()));
                                            then(std::move(*done));
                                          });
}

// Runs the body on the blocking pool and sends its result through the reply
// from there, in the same form an inline body gives. The main thread returns
// at once, so that a key derivation (64 MiB, three passes) never freezes the
// window.
void reply_from_blocking_pool(Reply reply, BlockingBody body);

}  // namespace vq::commands
