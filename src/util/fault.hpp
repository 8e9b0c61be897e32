// Broken invariants: the panic log and the immediate end of the process.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vq::util {

inline constexpr std::string_view kPanicLogName = "velmoranquist-panic.log";

// Appends the fault's entry to the panic log (errors ignored), writes it to
// standard error and ends the process with std::abort(): no unwinding, no
// destructors, no exit handlers.
[[noreturn]] void fault(std::string_view message, std::source_location where = std::source_location::current());
// The same for a fault that carries no message.
[[noreturn]] void fault_silent(std::source_location where = std::source_location::current());

// Appends the entry of a failure that ends the process by its own road (it
// told the user and exits) to the panic log, errors ignored; the next start
// imports it as it imports a fault's.
void panic_log_record(std::string_view message, std::source_location where = std::source_location::current());

// "panicked at {file}:{line}:{column}:\n{message}\n", or without a message
// "panicked at {file}:{line}:{column}\n".
std::string panic_entry(std::string_view file, unsigned line, unsigned column, std::optional<std::string_view> message);

// The per-user folder of the panic log: $XDG_STATE_HOME (else
// $HOME/.local/state) joined with the application identifier. nullopt when
// neither variable gives an absolute folder.
std::optional<std::filesystem::path> panic_log_folder();
// The folder (created with mode 0700 when missing) joined with the log's name.
std::optional<std::filesystem::path> panic_log_path();

// Routes an exception that escapes to std::terminate into fault().
void install_panic_hook();

}  // namespace vq::util
