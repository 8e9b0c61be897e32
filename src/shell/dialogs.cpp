/*
 * Turns the JSON arguments of a page's dialog calls into request structs, and the chosen paths
 * back into the JSON the page receives. message_request and file_request check the shape of the
 * arguments and return an error text in place of a request when it does not fit. file_request
 * passes every filter extension through extension_patterns, because the toolkit compares patterns
 * by exact case. file_answer needs the same FileRequest that was shown, since its multiple flag
 * decides between a list and a single path. No state is kept between calls, though file_request
 * does look at the file system.
 */
#include "shell/dialogs.hpp"

#include <filesystem>
#include <set>

#include "commands/args.hpp"
#include "util/text.hpp"

namespace vq::shell {

namespace {

using json::Json;

std::string bad(std::string_view key, std::string_view command, std::string_view cause) {
  return commands::invalid_args_text(key, command, cause);
}

std::string missing(std::string_view key, std::string_view command) {
  return bad(key, command, commands::missing_key_cause(command, key));
}

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

}  // namespace

std::vector<std::string> extension_patterns(std::string_view extension) {
  // One leading dot is dropped, so ".csv" and "csv" give the same patterns. A lone "*" has to be
  // caught before the loop, which would bracket it into a literal asterisk.
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (extension.empty()) return {};
  if (extension == "*") return {"*"};
  std::string lower = "*.", upper = "*.", any = "*.";
  int letters = 0;
  for (char c : extension) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // ASCII cases differ in bit 0x20 alone: 'C' is 0x43, and 0x43 | 0x20 is 0x63, 'c'. Other
    // bytes, those of UTF-8 sequences included, go through unchanged.
    const char l = alpha ? static_cast<char>(c | 0x20) : c;
    const char u = alpha ? static_cast<char>(c & ~0x20) : c;
    // "c*" becomes "*.c[*]". A closing bracket is literal when it comes first in the set, and the
    // backslash is doubled because it escapes inside a set too.
    if (is_glob_special(c)) {
      // A literal character in a bracket of its own.
      const std::string literal = c == ']' ? "[]]" : c == '\\' ? "[\\\\]" : std::string("[") + c + "]";
      lower += literal;
      upper += literal;
      any += literal;
    } else {
      lower += l;
      upper += u;
      if (alpha) {
        ++letters;
        any += std::string("[") + l + u + "]";
      } else {
        any += c;
      }
    }
  }
  // "7z" has one letter, so "*.7z" and "*.7Z" already cover it; "123" has none and yields a single
  // pattern.
  std::vector<std::string> out{lower};
  if (upper != lower) out.push_back(upper);
  if (letters > 1) out.push_back(any);  // mixed cases
  return out;
}

std::expected<MessageRequest, std::string> message_request(const Json& args) {
  constexpr std::string_view cmd = "message";
  MessageRequest r;
  if (!args.is_object() || !args.contains("message")) return std::unexpected(missing("message", cmd));
  for (const char* key : {"message", "title", "kind"}) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return std::unexpected(bad(key, cmd, "invalid type: " + std::string(it->type_name()) + ", expected a string"));
    }
  }
  r.message = args["message"].get<std::string>();
  // Title and kind are absent, null or a string by now, so the is_string test sorts out an
  // explicit null: the title stays empty and the kind falls back to info.
  if (args.contains("title") && args["title"].is_string()) r.title = args["title"].get<std::string>();
  const std::string kind = args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>() : "";
  if (kind.empty() || kind == "info") {
    r.kind = MessageKind::Info;
  } else if (kind == "warning") {
    r.kind = MessageKind::Warning;
  } else if (kind == "error") {
    r.kind = MessageKind::Error;
  } else {
    return std::unexpected(
        bad("kind", cmd,
            "unknown variant `" + util::quoted_excerpt(kind) + "`, expected one of `info`, `warning`, `error`"));
  }

  const auto b = args.find("buttons");
  const Json buttons = b == args.end() ? Json(nullptr) : *b;
  // Gives nothing unless the value is an array of exactly two strings, so a malformed pair fails
  // the branch condition below and ends in the unknown variant error.
  const auto custom_pair = [&](const Json& pair) -> std::optional<std::pair<std::string, std::string>> {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    return std::pair{pair[0].get<std::string>(), pair[1].get<std::string>()};
  };
  // Absent and null buttons both mean a single OK. The answers are fixed words, independent of the
  // language of the labels.
  if (buttons.is_null() || buttons == "Ok") {
    r.buttons = {{"Aceptar", "Ok"}};
  } else if (buttons == "OkCancel") {
    r.buttons = {{"Aceptar", "Ok"}, {"Cancelar", "Cancel"}};
  } else if (buttons == "YesNo") {
    r.buttons = {{"Sí", "Yes"}, {"No", "No"}};
  } else if (buttons.is_object() && buttons.size() == 1 && buttons.contains("OkCustom") &&
             buttons["OkCustom"].is_string()) {
    // A custom label is also its own answer: {"OkCustom": "Borrar"} shows "Borrar" and answers
    // "Borrar".
    const std::string ok = buttons["OkCustom"].get<std::string>();
    r.buttons = {{ok, ok}};
  } else if (buttons.is_object() && buttons.size() == 1 && buttons.contains("OkCancelCustom") &&
             custom_pair(buttons["OkCancelCustom"])) {
    const auto [ok, cancel] = *custom_pair(buttons["OkCancelCustom"]);
    // Two buttons with one label: cancelling must not read as OK.
    r.buttons = {{ok, ok}, {cancel, cancel == ok ? Json(nullptr) : Json(cancel)}};
  } else {
    return std::unexpected(bad("buttons", cmd,
                               "unknown variant, expected one of `Ok`, `OkCancel`, `YesNo`, `OkCustom`, "
                               "`OkCancelCustom`"));
  }
  return r;
}

std::expected<FileRequest, std::string> file_request(const Json& args, bool save) {
  const std::string_view cmd = save ? "save" : "open";
  if (!args.is_object() || !args.contains("options")) return std::unexpected(missing("options", cmd));
  const Json& o = args["options"];
  json::Fields f(o, save ? "struct SaveDialogOptions" : "struct OpenDialogOptions");
  const auto title = f.opt<std::optional<std::string>>("title");
  const auto default_path = f.opt<std::optional<std::string>>("defaultPath");
  const auto multiple = f.opt<std::optional<bool>>("multiple");
  const auto directory = f.opt<std::optional<bool>>("directory");
  const auto filters = f.opt<std::optional<std::vector<Json>>>("filters");
  // One check covers all five reads above, so none of their values may be used before it.
  if (!f.ok()) return std::unexpected(bad("options", cmd, f.error()->display()));

  FileRequest r;
  // Saving takes precedence over the directory option, and multiple is ignored for it as well.
  r.mode = save                        ? FileDialogMode::Save
           : directory.value_or(false) ? FileDialogMode::OpenFolder
                                       : FileDialogMode::OpenFile;
  r.multiple = !save && multiple.value_or(false);
  r.confirm_overwrite = save;
  r.title = title.value_or("");
  if (r.title.empty()) {
    r.title = save ? "Guardar" : r.mode == FileDialogMode::OpenFolder ? "Elegir carpeta" : "Abrir";
  }
  if (default_path && !default_path->empty()) {
    namespace fs = std::filesystem;
    const fs::path p(*default_path);
    std::error_code ec;
    // With /home/u existing, "/home/u" becomes the folder and no name, while "/home/u/x.csv" gives
    // folder "/home/u" and name "x.csv". If the parent does not exist, the folder stays empty but
    // the name is kept. The error_code overload makes a failed lookup count as "not a directory"
    // instead of throwing.
    if (fs::is_directory(p, ec)) {
      r.folder = p.string();
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) r.folder = p.parent_path().string();
      if (r.mode != FileDialogMode::OpenFolder) r.name = p.filename().string();
    }
  }
  if (filters) {
    for (const Json& item : *filters) {
      json::Fields ff(item, "struct DialogFilter");
      const auto name = ff.req<std::string>("name");
      const auto extensions = ff.req<std::vector<std::string>>("extensions");
      if (!ff.ok()) return std::unexpected(bad("options", cmd, ff.error()->display()));
      FileFilter filter{name, {}};
      // Extensions "csv" and "CSV" expand to the same three patterns, so the second adds nothing.
      // The set is per filter; two filters may share patterns.
      std::set<std::string> seen;
      for (const auto& e : extensions) {
        for (auto& p : extension_patterns(e)) {
          if (seen.insert(p).second) filter.patterns.push_back(std::move(p));
        }
      }
      // A filter whose extensions all come out empty, such as "" or ".", is left out. This also
      // guarantees the front() that replaces an empty name.
      if (filter.patterns.empty()) continue;
      if (filter.name.empty()) filter.name = filter.patterns.front();
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

// No paths means cancelled and answers null, even when several files were allowed; a multiple
// request answers a list even for one path.
Json file_answer(const FileRequest& request, const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  if (request.multiple) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p);
    return list;
  }
  return paths.front();
}

}  // namespace vq::shell
