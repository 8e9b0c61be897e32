// The command channel between the page and the shell in the web view: the
// page's calls in, their replies and the ordered channels' messages out.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

namespace vq::shell {

// The handler of the "velmoranquist" script messages: each is one call
// {id, text} of the page, handed to the shell's command channel; its reply
// goes back to the page on the main loop, from whichever thread sends it.
void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data);

// One message of an ordered channel (the updater's progress) to the page.
void deliver_channel_message(std::uint64_t channel, std::uint64_t index, const std::string& message_json);

}  // namespace vq::shell
