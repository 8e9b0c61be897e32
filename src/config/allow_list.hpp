// The plugin commands that the window "main" may call from the program's own
// pages, and the check that every call on the command channel goes through.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::config {

// Where the calling page comes from.
struct Origin {
  bool local = true;  // one of the program's own pages
  std::string url;    // the page's address when remote
  static Origin own() { return Origin{}; }
  static Origin remote(std::string address) { return Origin{false, std::move(address)}; }
};

struct CommandGrant {
  std::optional<std::uint64_t> scope;
  std::vector<std::string> window_patterns;  // globs over the whole label
  std::vector<std::string> webview_patterns;
  bool local = true;  // false: remote, with url_pattern
  std::string url_pattern;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct ScopeEntries {
  std::vector<std::string> allow;  // "url" glob patterns
  std::vector<std::string> deny;
};

class AllowList {
 public:
  // The resolved tables of the program (built from constants).
  static const AllowList& program();

  // The grants that admit the call, or nullopt.
  std::optional<std::vector<CommandGrant>> resolve_command_access(std::string_view call_name,
                                                                  std::string_view window_label,
                                                                  std::string_view webview_label,
                                                                  const Origin& origin) const;

  // Empty when the call may be dispatched, else "Command {} not allowed by ACL".
  std::optional<std::string> refusal(std::string_view call_name, std::string_view window_label,
                                     std::string_view webview_label, const Origin& origin) const;

  // The opener's URL scope: "Not allowed to open url {}" unless a pattern
  // admits it; else the address to open. A "mailto:" address keeps only the
  // fields "subject", "body", "cc" and "bcc" of its query: others (such as
  // "attach", which some mail programs honour with a local file) are left out.
  std::expected<std::string, std::string> check_open_url(std::string_view url) const;

  const std::map<std::string, std::vector<CommandGrant>>& allowed() const { return allowed_; }
  bool check_own_commands() const { return check_own_commands_; }

 private:
  AllowList();
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CommandGrant>> allowed_;
  std::map<std::string, std::vector<CommandGrant>> denied_;
  std::map<std::string, ScopeEntries> global_scopes_;
  bool check_own_commands_ = false;
};

// A "mailto:" address with only the query fields "subject", "body", "cc" and
// "bcc" (their names compared ignoring case and percent-encoding), in their order.
std::string mailto_kept_fields(std::string_view url);

// A glob over the whole text: "*" matches any run (slashes included), case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

std::string not_allowed_text(std::string_view call_name);

}  // namespace vq::config
