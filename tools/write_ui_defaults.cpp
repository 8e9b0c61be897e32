// Build-time generator: writes the pages' module of default values
// (ui/src/lib/defaults.js) from the core's own records, so that a default is
// written once, in src/db/settings.hpp or src/db/cert_meta.hpp; and the limits
// that the pages check or name in their texts, from the core's constants. The file is
// rewritten only when its text changes, so that an unchanged one does not
// start the user interface's build again.
//
//   vq_write_ui_defaults OUTPUT_JS
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "db/cert_meta.hpp"
#include "db/settings.hpp"
#include "util/json.hpp"
#include "vault/backup.hpp"
#include "vault/vault.hpp"

namespace {

using vq::json::Json;

// A value as prettier writes it in the pages' sources: strings in single quotes.
std::string js_value(const Json& value) {
  if (value.is_string()) {
    std::string out = "'";
    for (const char c : value.get_ref<const std::string&>()) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + js_value(value[i]);
    return out + "]";
  }
  if (value.is_object()) {
    std::cerr << "vq_write_ui_defaults: a default that is an object has no JavaScript form here\n";
    std::exit(1);
  }
  return vq::json::write_compact(value);
}

// The record's keys and values, one line each, indented by `indent`; the key
// `named` is written as a shorthand property (its value is the parameter).
std::string js_fields(const Json& record, const std::string& indent, const std::string& named = {}) {
  std::string out;
  for (const auto& [key, value] : record.items()) {
    out += indent + key;
    if (key != named) out += ": " + js_value(value);
    out += ",\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vq_write_ui_defaults OUTPUT_JS\n";
    return 2;
  }
  const std::filesystem::path target = argv[1];
  std::string text =
      "// The values a setting or a certificate's metadata has until the office changes it.\n"
      "// Written by the build (tools/write_ui_defaults.cpp) from the core's records in\n"
      "// src/db/settings.hpp and src/db/cert_meta.hpp: change a default there, not here.\n"
      "\n"
      "export const defaultSettings = Object.freeze({\n";
  text += js_fields(vq::db::settings_to_json(vq::db::Settings{}), "  ");
  text +=
      "});\n"
      "\n"
      "export function defaultCertMeta(fingerprint) {\n"
      "  return {\n";
  text += js_fields(vq::db::cert_meta_to_json(vq::db::CertMeta{}), "    ", "fingerprint");
  text +=
      "  };\n"
      "}\n"
      "\n"
      "// The core's limits that the pages check or name (src/vault/vault.hpp, src/vault/backup.hpp).\n"
      "export const limits = Object.freeze({\n";
  Json limits = Json::object();
  limits["minPasswordChars"] = vq::vault::kMinPasswordChars;
  limits["backupsKept"] = vq::vault::kBackupsKept;
  text += js_fields(limits, "  ");
  text += "});\n";

  std::ifstream in(target, std::ios::binary);
  std::ostringstream current;
  current << in.rdbuf();
  if (in && current.str() == text) return 0;
  in.close();
  // Each build tree writes its own temporary file: two builds may run at once.
  const std::filesystem::path temporary = target.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "vq_write_ui_defaults: cannot write " << temporary << "\n";
      return 1;
    }
  }
  std::filesystem::rename(temporary, target);
  return 0;
}
