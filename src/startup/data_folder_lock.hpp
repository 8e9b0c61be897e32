// One core per data folder: a process that serves the store (the program, the
// test harness) holds the folder for as long as it runs, and a second one on
// the same folder refuses to start before it writes anything there.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vq::startup {

// The file in the data folder whose exclusive lock (flock) the holder keeps.
// Its content is never written: only the lock counts.
inline constexpr std::string_view kDataLockFileName = "velmoranquist.lock";

// How long a start waits for a previous holder that is ending (a harness just
// stopped, a window closing) before it refuses.
inline constexpr std::chrono::milliseconds kDataLockWait{5000};
// How long the new process of a restart waits for the old one, which ends
// after it has saved the window's state and handed the clipboard over.
inline constexpr std::chrono::milliseconds kDataLockWaitRestart{30000};

// The refusal's text, naming the folder.
std::string data_folder_in_use_text(const std::filesystem::path& folder);

// Holds `folder` for this process: creates it (owner-only, with its parents)
// and the lock file (owner-only) when missing, then takes the file's
// exclusive lock, trying again for up to `wait` while another process holds
// it; then the refusal's text. The lock lasts until the process ends; its
// descriptor is closed in every program this one starts. Where no lock can be
// taken at all (a read-only or full disk, a file system without locks), the
// start goes on without it: the store then meets those faults itself. A
// second call in the same process for the same folder succeeds at once.
std::expected<void, std::string> hold_data_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait);

}  // namespace vq::startup
