// Native dialogs as the pages ask for them: what a "plugin:dialog|..." call
// asks, what the dialog layer shows, and what the page gets back. The
// dialog layer itself (GTK, modal to the window) is behind DialogLayer so
// that tests can answer in its place.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace vq::shell {

enum class MessageKind { Info, Warning, Error };

struct MessageButton {
  std::string label;  // what the dialog shows
  json::Json answer;  // what the page gets when it is pressed
};

struct MessageRequest {
  std::string title;  // may be empty
  std::string message;
  MessageKind kind = MessageKind::Info;
  // One or two buttons: the first is OK (or Yes), the second cancels.
  std::vector<MessageButton> buttons;
  friend bool operator==(const MessageRequest&, const MessageRequest&) = default;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // glob patterns, as the dialog layer takes them
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

enum class FileDialogMode { OpenFile, OpenFolder, Save };

struct FileRequest {
  FileDialogMode mode = FileDialogMode::OpenFile;
  bool multiple = false;
  std::string title;
  std::string folder;  // existing folder to start in; empty: the layer's choice
  std::string name;    // proposed file name (save) or file to preselect (open)
  std::vector<FileFilter> filters;
  bool confirm_overwrite = false;  // save: an existing file is confirmed first
  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

// The layer that shows the dialogs. Each call answers exactly once, on the
// main loop, when the user has decided.
class DialogLayer {
 public:
  virtual ~DialogLayer() = default;
  // The index of the pressed button; a dialog closed otherwise answers the
  // last button (cancel, or OK when it is the only one).
  virtual void message(const MessageRequest& request, std::move_only_function<void(std::size_t)> done) = 0;
  // The chosen paths; none when cancelled.
  virtual void pick(const FileRequest& request, std::move_only_function<void(std::vector<std::string>)> done) = 0;
};

// Reading the calls' arguments; the error is the channel's text.
std::expected<MessageRequest, std::string> message_request(const json::Json& args);
std::expected<FileRequest, std::string> file_request(const json::Json& args, bool save);

// The reply of plugin:dialog|open / save for the chosen paths.
json::Json file_answer(const FileRequest& request, const std::vector<std::string>& paths);

// The patterns of one extension: GTK matches them case-sensitively, so both
// cases and every mix are given ("csv" -> "*.csv", "*.CSV", "*.[cC][sS][vV]").
std::vector<std::string> extension_patterns(std::string_view extension);

}  // namespace vq::shell
