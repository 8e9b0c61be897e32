// Handing addresses and files to the desktop: a URL to its default handler,
// a file to its default application, a file shown selected in its folder.
// Nothing here starts a program named by the caller, an executable file or a
// desktop launcher.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::platform {

struct OpenerError {
  enum class Kind {
    NotFound,     // the path does not exist
    Launcher,     // an executable, a script or a desktop launcher
    Unsupported,  // not a regular file or folder, or a URL the opener never handles
    Failed,       // the desktop could not open it
  };
  Kind kind = Kind::Failed;
  std::string subject;  // the path or URL
  std::string detail;   // the desktop's own message (Failed)
  std::string display() const;
};

// The URL with the system's default handler for its scheme. "file:" URLs are
// refused: files go through open_path and its checks.
std::expected<void, OpenerError> open_url(std::string_view url);

// The file (or folder) with its default application.
std::expected<void, OpenerError> open_path(const std::filesystem::path& path);

// The item shown selected in its folder by the file manager
// (org.freedesktop.FileManager1.ShowItems on the session bus); when no file
// manager answers, the parent folder is opened instead.
std::expected<void, OpenerError> reveal_path(const std::filesystem::path& path);

// Why the file must not be handed to a default application (an executable,
// a script, a desktop launcher, a device...), or nullopt when it may.
std::optional<OpenerError> launcher_check(const std::filesystem::path& path);

}  // namespace vq::platform
