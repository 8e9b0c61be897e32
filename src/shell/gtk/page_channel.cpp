#include "shell/gtk/page_channel.hpp"

#include <utility>

#include "commands/call.hpp"
#include "config/allow_list.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/gtk/instance.hpp"
#include "shell/gtk/services.hpp"

namespace vq::shell {

namespace {

using commands::Reply;
using commands::ReplyValue;

// The page posts each call as {id, text} and keeps its promise; the reply
// goes back by a call into the page, __velmoranquistReply(id, text) (see
// call_page_function for why never as a script value of the shell's own).
struct PendingReply {
  double id;
  std::string envelope;
};

// The page's numbers for its calls: whole, from 1 up to where a double still
// counts one by one.
bool call_id(double id) {
  return id >= 1 && id <= 9007199254740992.0 && id == static_cast<double>(static_cast<std::int64_t>(id));
}

gboolean deliver_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  if (!g_shell->view) return G_SOURCE_REMOVE;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(p->id));
  g_variant_builder_add(&args, "{sv}", "text", variant_string(std::move(p->envelope)));
  call_page_function(g_shell->view, "window.__velmoranquistReply && window.__velmoranquistReply(id, text);",
                     g_variant_builder_end(&args));
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) { delete static_cast<PendingReply*>(data); }

// A reply channel whose one reply reaches the page on the main loop, from
// whichever thread sends it.
Reply page_reply(double id) {
  return Reply([id](ReplyValue value) {
    auto* p = new PendingReply{id, reply_envelope(std::move(value))};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &deliver_reply, p, &free_reply);
  });
}

}  // namespace

void deliver_channel_message(std::uint64_t channel, std::uint64_t index, const std::string& message_json) {
  if (!g_shell->view) return;
  const std::string script = "window.__velmoranquistChannel && window.__velmoranquistChannel(" +
                             std::to_string(channel) + ", " + std::to_string(index) + ", " + message_json + ");";
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// A message without a usable id cannot be answered (only the program's own
// bridge posts here) and is dropped.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(message)) return;
  JSCValue* id_value = jsc_value_object_get_property(message, "id");
  const double id = jsc_value_is_number(id_value) ? jsc_value_to_double(id_value) : 0;
  g_object_unref(id_value);
  if (!call_id(id)) return;
  Reply page = page_reply(id);
  JSCValue* text_value = jsc_value_object_get_property(message, "text");
  if (!jsc_value_is_string(text_value)) {
    g_object_unref(text_value);
    page.failure(std::string(kBadMessageText));
    return;
  }
  gchar* text = jsc_value_to_string(text_value);
  g_object_unref(text_value);
  Caller caller;
  const gchar* uri = webkit_web_view_get_uri(g_shell->view);
  if (!uri || !is_own_url(uri)) caller.origin = config::Origin::remote(uri ? uri : "");
  g_shell->channel->handle_message(text, caller, std::move(page));
  g_free(text);
}

}  // namespace vq::shell
