// What a page sends through the command channel: a message is refused by the
// channel (size, depth, key) or its arguments are decoded by the commands'
// argument kinds (texts, flags, optional texts, lists of texts, records);
// every outcome is a decoded value or the channel's failure text.
//
// VQ_FUZZ_WRITE_SEEDS=DIR writes argument objects of every kind into DIR and
// ends.
#include <cstdlib>

#include "commands/args.hpp"
#include "db/cert_meta.hpp"
#include "db/settings.hpp"
#include "fuzz_support.hpp"
#include "shell/channel.hpp"
#include "vault/profile.hpp"

namespace {

using namespace vq;

template <class T>
void decode(const commands::CommandCall& call, std::string_view key) {
  auto required = commands::arg<T>(call, key);
  auto optional = commands::arg_optional<T>(call, key);
  // A value that decodes as required decodes as optional too (null aside,
  // which only a JSON value takes).
  if constexpr (!std::is_same_v<T, json::Json>) {
    if (required && !(optional && *optional)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* out = fuzz::seed_folder()) {
    db::CertMeta meta;
    meta.fingerprint = std::string(64, 'A');
    meta.alias = "Ana";
    json::Json args = json::Json::object();
    args["text"] = "/home/ana/copia.certvault";
    args["flag"] = true;
    args["list"] = json::Json::array({std::string(64, 'A'), std::string(64, 'B')});
    args["meta"] = db::cert_meta_to_json(meta);
    args["profile"] = vault::profile_to_json({"Gestoría", "Ana", "ana@example.es", "600000000", false});
    args["settings"] = db::settings_to_json(db::Settings{});
    args["value"] = json::Json::array({1, "dos", nullptr});
    fuzz::write_seed(out, "every-kind", json::write_compact(args));
    json::Json arrays = json::Json::object();
    arrays["meta"] = json::Json::array({meta.fingerprint, "Ana", "", "", "", json::Json::array(), "", false, 0, ""});
    arrays["profile"] = json::Json::array({"Gestoría", "Ana", "", "", true});
    fuzz::write_seed(out, "array-forms", json::write_compact(arrays));
    fuzz::write_seed(out, "message", R"({"key":"K","cmd":"app_info","args":{}})");
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  // The channel's own reading: a message is refused whatever it holds, since
  // no JSON text can carry this key (the reader refuses ill-formed UTF-8),
  // and is answered exactly once.
  static shell::CommandChannel channel(std::make_shared<util::AppHandle>(), "\xff", nullptr);
  int answers = 0;
  channel.handle_message(text, shell::Caller{}, commands::Reply([&](commands::ReplyValue v) {
                           if (v) std::abort();
                           ++answers;
                         }));
  if (answers != 1) std::abort();

  auto args = json::parse_strict(text);
  if (!args) return 0;
  const commands::CommandCall call{"fuzz_args", std::move(*args), nullptr, commands::Reply()};
  decode<std::string>(call, "text");
  decode<bool>(call, "flag");
  decode<std::vector<std::string>>(call, "list");
  decode<db::CertMeta>(call, "meta");
  decode<vault::Profile>(call, "profile");
  decode<db::Settings>(call, "settings");
  decode<json::Json>(call, "value");
  return 0;
}
