// The command handler of the shell: every call whose name has no "plugin:"
// prefix comes here on the main thread.
#pragma once

#include <span>
#include <string_view>

#include "commands/call.hpp"

namespace vq::commands {

// How a command runs, as the dispatcher starts it: Inline, its body whole
// from start to reply (through the channel on a thread of the blocking pool,
// see command_serve), or Async, its body as a task of the runtime (started by
// the dispatcher with spawn_command; the body's slow parts go to the blocking
// pool, reply_from_blocking_pool).
enum class CommandKind { Inline, Async };

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  // The body: answers the call exactly once through call.reply (before it
  // returns, or later from the work it started). It never starts its own task.
  void (*run)(CommandCall&& call);
};

// Every command of the program; names compared byte for byte.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// Runs a known command as its row says and returns true (the call's reply is
// consumed): an Inline body on the calling thread, an Async body as a task of
// the process runtime. For any other name returns false and leaves the call,
// its reply included, untouched: the shell then answers
// command_not_found_text(name).
bool command_dispatch(CommandCall& call);

// As command_dispatch, but the calling thread (the window's event loop, the
// harness's) never waits for the command's work: an Inline command runs on
// the blocking pool of the process runtime, one thread each, so that a quick
// command never waits behind a long one, and replies from there (with the
// runtime's cancellation text when it shut down first); an Async command is
// handed to its task.
bool command_serve(CommandCall& call);

// Starts an asynchronous body: moves the call into a detached task of the
// process runtime; `body` runs on a worker and replies through call.reply.
void spawn_command(CommandCall&& call, void (*body)(CommandCall&& call));

}  // namespace vq::commands
