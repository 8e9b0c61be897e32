/*
 * Decides whether a call from a page may run and whether an address may be opened. The constructor
 * expands a constant table of modules into a map from full call names to grants, and a call needs
 * at least one grant that fits its origin and label. refusal is the outer step: it lets some calls
 * through at once and sends the rest to resolve_command_access. Addresses take a separate path
 * through check_open_url, which matches glob patterns and trims mail addresses. Both lookups lock
 * the same non-recursive mutex, so neither may be called by code that holds it.
 */
#include "config/allow_list.hpp"

#include <fnmatch.h>

#include <cctype>
#include <initializer_list>
#include <string>

namespace vq::config {

namespace {

// One row of the grant table. It is an aggregate, so a row that leaves out the last member gets
// one grant for each of its commands.
struct Module {
  std::string_view key;  // the module as it appears in a call name
  std::initializer_list<std::string_view> commands;
  int grants = 1;  // how many granted rules allow each command
};

// What the window "main" is granted, resolved: the default sets of the nine
// built-in modules, write_text of the clipboard, and the default sets of the
// dialog, notification, opener (with open_url granted a second time on its
// own), process, updater and window-state plugins. The opener's
// reveal_item_in_dir is not granted: it would show any path a script in the
// page names, and no page calls it (files are shown through dehu_file_open
// and dehu_doc_open, which check the path).
const Module kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "toolkit_version", "version"}},
    {"clipboard-manager", {"write_text"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
    // open_url: once through the opener's default set, once on its own.
    {"opener", {"open_url"}, 2},
};

}  // namespace

// The views are copied into strings because fnmatch needs NUL-terminated text. Any result but 0
// counts as no match, an fnmatch error included.
bool glob_match(std::string_view pattern, std::string_view text) {
  // fnmatch without FNM_PATHNAME/FNM_PERIOD: "*" also matches "/" and leading dots.
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

// The page receives this text as the refusal, with the call name as it was sent.
std::string not_allowed_text(std::string_view call_name) {
  return "Command " + std::string(call_name) + " not allowed by ACL";
}

// Keys have the form "plugin:window|title", so a lookup needs the full call name and no parsing.
// The one grant value is copied under each key: local pages only, window label "main", no webview
// patterns.
AllowList::AllowList() {
  const CommandGrant grant{std::nullopt, {"main"}, {}, true, {}};
  for (const Module& m : kGranted) {
    for (std::string_view command : m.commands) {
      // operator[] creates the list on first use and a row's count fills it, so
      // "plugin:opener|open_url" holds two equal grants and a lookup returns both.
      auto& list = allowed_["plugin:" + std::string(m.key) + "|" + std::string(command)];
      for (int i = 0; i < m.grants; ++i) list.push_back(grant);
    }
  }
  global_scopes_["opener"] = ScopeEntries{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
}

// Built on the first call, which the language makes safe across threads, and never destroyed, so
// the reference stays valid even while other static objects are torn down at exit.
const AllowList& AllowList::program() {
  static const AllowList* list = new AllowList();
  return *list;
}

std::optional<std::vector<CommandGrant>> AllowList::resolve_command_access(std::string_view call_name,
                                                                           std::string_view window_label,
                                                                           std::string_view webview_label,
                                                                           const Origin& origin) const {
  std::lock_guard lock(mutex_);
  const std::string key(call_name);
  // A denied name ends the lookup before its grants are read, so a denial outweighs every grant of
  // the same name.
  if (denied_.contains(key)) return std::nullopt;
  const auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const CommandGrant& g : it->second) {
    // A grant serves one kind of origin. Those made by the constructor are local, so a remote page
    // gets nothing from them; the address pattern matters only for remote grants.
    if (g.local != origin.local) continue;
    if (!g.local && !glob_match(g.url_pattern, origin.url)) continue;
    bool label_ok = false;
    for (const auto& p : g.webview_patterns) label_ok = label_ok || glob_match(p, webview_label);
    // One matching label is enough. Window patterns are tried when no webview pattern fits, which
    // is how a grant without webview patterns still admits the window "main".
    if (!label_ok) {
      for (const auto& p : g.window_patterns) label_ok = label_ok || glob_match(p, window_label);
    }
    if (label_ok) kept.push_back(g);
  }
  // An empty list is turned into nullopt, so a caller that tests only for a value cannot take "no
  // grant left" for permission.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string> AllowList::refusal(std::string_view call_name, std::string_view window_label,
                                              std::string_view webview_label, const Origin& origin) const {
  const bool plugin = call_name.starts_with("plugin:");
  // The program's own commands are not in the grant table, so a local page's call to one passes
  // here without a lookup. From a remote page the same call goes on to the table, finds no key and
  // is refused.
  if (!plugin && origin.local && !check_own_commands_) return std::nullopt;
  if (resolve_command_access(call_name, window_label, webview_label, origin)) return std::nullopt;
  return not_allowed_text(call_name);
}

// For example "mailto:x?attach=f&subject=Hi&CC=y#z" becomes "mailto:x?subject=Hi&CC=y". An address
// without "?" comes back unchanged.
std::string mailto_kept_fields(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, question));
  std::string_view query = url.substr(question + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  // A field's name, percent-decoded and in lower case.
  auto name_of = [](std::string_view field) {
    const std::string_view raw = field.substr(0, field.find('='));
    std::string name;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Both digits are checked first because std::stoi throws on text such as "zz"; a malformed
      // escape stays in the name as written. "%53ubject" decodes to "Subject" and is then lowered
      // to "subject".
      if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        c = static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      }
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return name;
  };
  char separator = '?';
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    // The last field has no "&" after it. Without this case npos + 1 would wrap to 0, the query
    // would never shrink and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::string name = name_of(field);
    if (name == "subject" || name == "body" || name == "cc" || name == "bcc") {
      out.push_back(separator);
      // The field is copied as it was written, since the decoded name serves only the comparison.
      // The separator turns to "&" after the first kept field, so dropping earlier fields still
      // leaves a leading "?", and keeping none leaves no "?".
      out.append(field);
      separator = '&';
    }
  }
  return out;
}

std::expected<std::string, std::string> AllowList::check_open_url(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const auto it = global_scopes_.find("opener");
  if (it != global_scopes_.end()) {
    // Deny patterns come first, so an address that fits both lists is refused.
    for (const auto& p : it->second.deny) {
      if (glob_match(p, url)) return std::unexpected("Not allowed to open url " + std::string(url));
    }
    for (const auto& p : it->second.allow) {
      if (!glob_match(p, url)) continue;
      // The trimmed address is what the caller must open, not the one it passed in.
      if (url.starts_with("mailto:")) return mailto_kept_fields(url);
      return std::string(url);
    }
  }
  return std::unexpected("Not allowed to open url " + std::string(url));
}

}  // namespace vq::config
