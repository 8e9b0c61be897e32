#include "commands/command_helpers.hpp"

#include <memory>

#include "commands/runtime.hpp"

namespace vq::commands {

void reply_from_blocking_pool(Reply reply, BlockingBody body) {
  auto shared = std::make_shared<Reply>(std::move(reply));
  TaskRuntime::global().spawn_blocking<BodyResult>(std::move(body),
                                                   [shared](std::expected<BodyResult, JoinError> result) {
                                                     if (!result) return shared->failure(result.error().display());
                                                     shared->send(std::move(*result));
                                                   });
}

}  // namespace vq::commands
