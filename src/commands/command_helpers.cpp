/*
 * Joins the pool runner to a reply: the continuation owns the reply until it sends the result.
 */
#include "commands/command_helpers.hpp"

#include <memory>

namespace vq::commands {

void reply_from_blocking_pool(Reply reply, BlockingBody body) {
  run_on_blocking_pool<BodyResult>(
      std::move(body), [reply = std::move(reply)](BodyResult result) mutable { reply.send(std::move(result)); });
}

}  // namespace vq::commands
