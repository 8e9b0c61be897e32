#include "commands/dispatch.hpp"

#include <array>
#include <memory>

#include "commands/app_info.hpp"
#include "commands/dehu.hpp"
#include "commands/runtime.hpp"

namespace vq::commands {

namespace {

// The program's commands. A command is added here, with the function that
// serves it, once its body exists; a name that is not here is answered
// "Command {} not found".
constexpr std::array kCommands{
    CommandEntry{"app_info", CommandKind::Inline, &app_info_command},
    // The notification watch.
    CommandEntry{"dehu_summary", CommandKind::Inline, &dehu_summary_command},
    CommandEntry{"dehu_archive", CommandKind::Inline, &dehu_archive_command},
    CommandEntry{"dehu_check", CommandKind::Async, &dehu_check_command},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool command_dispatch(CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  entry->run(std::move(call));
  return true;
}

void spawn_command(CommandCall&& call, void (*body)(CommandCall&& call)) {
  auto owned = std::make_shared<CommandCall>(std::move(call));
  TaskRuntime::global().spawn([owned, body]() mutable { body(std::move(*owned)); });
}

}  // namespace vq::commands
