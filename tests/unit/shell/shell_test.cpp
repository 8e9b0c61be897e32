/*
 * Checks the desktop shell around the web pages: the files built into the program, the rules on
 * which page may call what, the message channel, environment settings for the web view, saved
 * window geometry, configuration and start-up errors. Channel tests send JSON text to
 * CommandChannel::handle_message and compare the reply envelopes. Replies to own commands come
 * from other threads, so they are gathered under a mutex and awaited with a time limit. Tests that
 * change environment variables read the old value first and set the variables again afterwards,
 * because the whole process shares them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/allow_list.hpp"
#include "config/app_config.hpp"
#include "db/db.hpp"
#include "scratch_home.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/renderer.hpp"
#include "shell/window_state.hpp"
#include "startup/startup.hpp"
#include "test_support.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"

namespace vq::shell {
namespace {

// Copies by iterator range and not through a C string, so zero bytes in images and other binary
// files survive the comparison.
std::string text_of(const util::Bytes& b) { return std::string(b.begin(), b.end()); }

// Gives a reference into the embedded table, so a caller may keep it just as long as the table
// lives. Throwing when nothing matches makes the calling test fail with a clear message.
const EmbeddedFile& first_script() {
  for (const auto& f : embedded_ui().files) {
    if (f.path.starts_with("/_app/immutable/") && f.path.ends_with(".js")) return f;
  }
  throw std::runtime_error("no script in the embedded files");
}

TEST(Assets, EveryBuiltFileIsEmbeddedByteForByte) {
  const std::filesystem::path dist = std::filesystem::path(VQ_TEST_BINARY_DIR) / ".." / "ui-dist";
  std::size_t count = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Table keys are paths relative to the build folder, with forward slashes and a leading "/":
    // ui-dist/index.html becomes "/index.html".
    const std::string key = "/" + std::filesystem::relative(e.path(), dist).generic_string();
    auto bytes = embedded_ui().lookup(key);
    // Has to be an ASSERT: the next line dereferences the result, and a missing file would leave
    // it empty.
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(text_of(*bytes), test::read_file(e.path())) << key;
    ++count;
  }
  // The loop shows that each file on disk is in the table; equal counts then show that the table
  // holds no leftovers from an earlier build.
  EXPECT_EQ(count, embedded_ui().files.size());
  EXPECT_FALSE(embedded_ui().lookup("/index.htm"));
  EXPECT_FALSE(embedded_ui().lookup("index.html"));  // keys begin with "/"
}

// A path that names no embedded file still gets status 200 and the entry page, which lets the
// page's own router handle addresses such as /acerca. served_path tells which file was really
// chosen, so a fallback can be told from a true match.
TEST(Assets, RequestLookupRules) {
  const auto& table = embedded_ui();
  const std::string index = text_of(*table.lookup("/index.html"));
  const std::string script_path(first_script().path);
  // The same path with escapes: "_" as %5F, "/" of the folder kept, "." as %2e.
  std::string escaped = script_path;
  // Swaps one character for its escape: "/_app/" turns into "/%5Fapp/". Lookup therefore has to
  // decode the path before searching the table.
  escaped.replace(escaped.find("_app"), 1, "%5F");
  // Searching from the end picks the extension even if ".js" also occurs earlier in the name.
  escaped.replace(escaped.rfind(".js"), 1, "%2e");
  // Besides plain routes, the rows fix the edge cases: the empty path equals "/", names are
  // case-sensitive ("/Favicon.png" misses), no extension is guessed for "/index", and escapes that
  // are cut short or decode to invalid UTF-8 fall back to the entry page without an error status.
  struct Case {
    std::string path, served, type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/acerca", "/index.html", "text/html"},
      {"/acerca/", "/index.html", "text/html"},
      {"/notificaciones/abiertas", "/index.html", "text/html"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/Favicon.png", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {script_path, script_path, "text/javascript"},
      {escaped, script_path, "text/javascript"},
      {"/%FF%FE", "/index.html", "text/html"},
      {"/%", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(table, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.served_path, c.served) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
  }
  EXPECT_EQ(text_of(serve_asset(table, "/acerca/").body), index);
  EXPECT_EQ(text_of(serve_asset(table, "/favicon.png").body),
            test::read_file(test::source_dir() / ".." / "ui/public/favicon.png"));
  EXPECT_NE(index.find("<title>Velmoranquist</title>"), std::string::npos);
  EXPECT_NE(index.find("lang=\"es\""), std::string::npos);
  // An escape is decoded when two hex digits follow the percent sign: "%2F" becomes "/", while
  // "%zz" and the cut-off "%4" stay as written.
  EXPECT_EQ(util::percent_decode("a%2Fb%zz%4"), "a/b%zz%4");
  // C3 B1 is the UTF-8 form of ñ and is kept; FF cannot occur in UTF-8 and is replaced by U+FFFD,
  // whose bytes are EF BF BD.
  EXPECT_EQ(util::percent_decode("%C3%B1%FF"), "ñ\xEF\xBF\xBD");
}

// The served entry page paints the layout's frame with the program's version
// before any script runs: the frame is in the HTML and its styles in the page.
TEST(Assets, EntryPageCarriesTheFrameAndTheVersion) {
  const std::string index = text_of(*embedded_ui().lookup("/index.html"));
  // The expected text is put together from the program's own version constant, so a page built for
  // another version fails here. The index is printed on failure to show what was embedded.
  EXPECT_NE(index.find("data-testid=\"version\">Versión " + std::string(util::kAppVersion) + " · novedades</a>"),
            std::string::npos)
      << index;
  EXPECT_NE(index.find("<div class=\"brand\">Velmoranquist</div>"), std::string::npos);
  EXPECT_NE(index.find("<a href=\"/acerca\" class=\"nav-entry\"><span>Acerca de</span></a>"), std::string::npos);
  // A linked stylesheet would need a second request, and the frame could be painted unstyled until
  // it arrived.
  EXPECT_EQ(index.find("<link rel=\"stylesheet\""), std::string::npos);
  EXPECT_NE(index.find("<style>"), std::string::npos);
  EXPECT_NE(index.find(".sidebar"), std::string::npos);
}

// The host must match whole and without a port: "localhost.evil" begins with the right text but is
// another host, so a bare prefix comparison up to "localhost" would wrongly accept it.
TEST(Assets, OwnPages) {
  EXPECT_TRUE(is_own_url("velmoranquist://localhost/"));
  EXPECT_TRUE(is_own_url("velmoranquist://localhost/acerca?x#y"));
  EXPECT_FALSE(is_own_url("velmoranquist://localhost.evil/"));
  EXPECT_FALSE(is_own_url("velmoranquist://localhost:80/"));
  EXPECT_FALSE(is_own_url("https://localhost/"));
}

TEST(AllowList, ResolvedTables) {
  const auto& acl = config::AllowList::program();
  std::size_t grants = 0;
  for (const auto& [key, list] : acl.allowed()) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    grants += list.size();
  }
  // 122 keys and 123 grants: the opener's reveal_item_in_dir is not granted.
  EXPECT_EQ(acl.allowed().size(), 122u);
  // open_url holds two of the 123 grants, which leaves 121 for the other 121 keys. Adding or
  // removing a permission means updating both totals.
  EXPECT_EQ(grants, 123u);
  EXPECT_FALSE(acl.allowed().contains("plugin:opener|reveal_item_in_dir"));
  EXPECT_EQ(acl.allowed().at("plugin:opener|open_url").size(), 2u);
  // Agrees with CallsChecked below, where a command name without the "plugin:" prefix is admitted
  // from an own page although no table lists it.
  EXPECT_FALSE(acl.check_own_commands());
}

// refusal() gives nothing for an admitted call and the error text for a refused one. Command names
// and window labels are compared exactly, case included, and a remote origin is refused even for a
// command that an own page may call.
TEST(AllowList, CallsChecked) {
  const auto& acl = config::AllowList::program();
  const auto own = config::Origin::own();
  const auto remote = config::Origin::remote("https://example.org/page");
  struct Case {
    std::string name, window;
    config::Origin origin;
    bool admitted;
  } cases[] = {
      {"plugin:dialog|open", "main", own, true},
      {"plugin:opener|reveal_item_in_dir", "main", own, false},
      {"plugin:updater|check", "main", own, true},
      {"plugin:updater|download_and_install", "main", own, true},
      {"plugin:resources|close", "main", own, true},
      {"plugin:opener|open_url", "main", own, true},
      {"plugin:window-state|save_window_state", "main", own, true},
      {"plugin:window|title", "main", own, true},
      {"plugin:window|close", "main", own, false},
      {"plugin:clipboard-manager|read_text", "main", own, false},
      {"plugin:opener|open_path", "main", own, false},
      {"plugin:Dialog|open", "main", own, false},
      {"plugin:dialog|open", "main2", own, false},
      {"plugin:dialog|open", "Main", own, false},
      {"certificates_list", "main", own, true},
      {"anything_at_all", "other", own, true},  // own commands are the dispatcher's business
      {"certificates_list", "main", remote, false},
      {"plugin:dialog|open", "main", remote, false},
  };
  for (const auto& c : cases) {
    // Plugin rows are admitted with "whatever" as the third argument, so for these calls the
    // window label alone decides.
    const auto refused = acl.refusal(c.name, c.window, "whatever", c.origin);
    EXPECT_EQ(!refused, c.admitted) << c.name << " " << c.window;
    if (refused) {
      EXPECT_EQ(*refused, "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(AllowList, OpenUrlScope) {
  const auto& acl = config::AllowList::program();
  for (const char* ok : {"https://sede.example.es/a?b=1", "http://x", "mailto:", "mailto:a@b.es", "tel:+34900"}) {
    EXPECT_TRUE(acl.check_open_url(ok)) << ok;
  }
  for (const char* bad : {"ftp://x", "file:///etc/passwd", "HTTPS://X", "javascript:alert(1)", "", "https:/x"}) {
    const auto r = acl.check_open_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + bad);
  }
  // Here "*" also runs across "/" and matches a name with a leading dot, unlike the usual file
  // globbing; otherwise addresses with a path would be refused.
  EXPECT_TRUE(config::glob_match("https://*", "https://a/b/.c"));
}

// check_open_url returns the address to open, which may differ from the one given, so callers must
// use the result. Field names are compared after decoding and without regard to case, but the
// fields kept are copied in their original spelling.
TEST(AllowList, MailtoKeepsOnlySubjectBodyCcAndBcc) {
  const auto& acl = config::AllowList::program();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mailto:a@b.es", "mailto:a@b.es"},
      {"mailto:a@b.es?subject=Hola&body=Texto", "mailto:a@b.es?subject=Hola&body=Texto"},
      {"mailto:a@b.es?attach=/home/u/.ssh/id_rsa", "mailto:a@b.es"},
      {"mailto:a@b.es?subject=x&attach=/etc/passwd&cc=c@d.es", "mailto:a@b.es?subject=x&cc=c@d.es"},
      {"mailto:a@b.es?Attachment=%2Fetc&%61ttach=x&BCC=e@f.es", "mailto:a@b.es?BCC=e@f.es"},
      {"mailto:a@b.es?%73ubject=s&to=x@y.es&body=b#frag", "mailto:a@b.es?%73ubject=s&body=b"},
      {"mailto:?attach=/x", "mailto:"},
      {"https://sede.example.es/a?attach=1", "https://sede.example.es/a?attach=1"},
  };
  for (const auto& [url, opened] : cases) {
    const auto r = acl.check_open_url(url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(*r, opened) << url;
  }
}

// The replies of a test's calls in the order they were sent: the program's
// own commands answer from the runtime's threads, after handle_message
// returned.
struct SentReplies {
  // Guards by_call, which the test thread extends while other threads fill it in.
  std::mutex mutex;
  std::condition_variable answered;
  // One slot per call, empty until its reply comes, so position means order of sending whatever
  // the order of answering.
  std::vector<std::optional<std::string>> by_call;

  // Reserves the slot before the message is handled and lets go of the lock on return, so a reply
  // made inside handle_message can take it. The callback captures the index and not the element's
  // address, since later calls may make the vector move its contents. This object must outlive the
  // replies it hands out.
  commands::Reply next() {
    std::lock_guard lock(mutex);
    const std::size_t index = by_call.size();
    by_call.emplace_back();
    return commands::Reply([this, index](commands::ReplyValue v) {
      std::lock_guard lock(mutex);
      by_call[index] = reply_envelope(v);
      answered.notify_all();
    });
  }
  // Every reply, once all have come (an unanswered call reads "no reply").
  std::vector<std::string> all() {
    std::unique_lock lock(mutex);
    // The result of the wait is ignored on purpose of the comparison that follows: after a timeout
    // the caller's EXPECT_EQ shows which call has no reply. The predicate is tested before
    // sleeping, so replies that came earlier are not missed.
    answered.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::all_of(by_call.begin(), by_call.end(), [](const auto& r) { return r.has_value(); });
    });
    std::vector<std::string> out;
    for (const auto& r : by_call) out.push_back(r.value_or("no reply"));
    return out;
  }
};

TEST(Channel, MessagesKeysAndRouting) {
  auto app = std::make_shared<util::AppHandle>();
  std::vector<std::string> plugin_calls;
  // The handler's return value tells the channel whether the plugin call was taken: false makes
  // the channel answer "not found" itself, true means the handler has used the reply.
  CommandChannel channel(app, "K3y", [&](commands::CommandCall& call) {
    plugin_calls.push_back(call.name);
    if (call.name != "plugin:dialog|open") return false;
    call.reply.success("/elegido");
    return true;
  });
  SentReplies replies;
  // The default Caller passes for an own page in the main window: "plugin:dialog|open" is admitted
  // with it, which CallsChecked grants to "main" and to the own origin.
  auto send = [&](const std::string& msg, Caller caller = {}) { channel.handle_message(msg, caller, replies.next()); };
  send(R"({"key":"K3y","cmd":"app_info","args":{}})");
  send(R"({"key":"wrong","cmd":"app_info","args":{}})");
  send(R"({"cmd":"app_info"})");
  send(R"({"key":"K3y","cmd":"app_info","key":"K3y"})");  // a key given twice
  send("not json");
  send(R"({"key":"K3y","cmd":"no_such"})");
  send(R"({"key":"K3y","cmd":"plugin:dialog|open","args":{}})");
  send(R"({"key":"K3y","cmd":"plugin:dialog|save","args":{}})");
  send(R"({"key":"K3y","cmd":"plugin:window|close","args":{}})");
  send(R"({"key":"K3y","cmd":"app_info"})", Caller{"main", "main", config::Origin::remote("https://x.es/")});
  // One text serves for a wrong key, a missing key, a repeated key and broken JSON, so the sender
  // cannot tell which check failed.
  const std::string bad = R"({"ok":false,"error":"mensaje no válido en el canal de órdenes"})";
  // Listed in sending order. "not found" comes from a call that passed the allow list but had no
  // handler; "not allowed by ACL" comes before any handler is looked for.
  const std::vector<std::string> expected = {
      R"({"ok":true,"value":{"version":")" VQ_VERSION R"(","os":"linux","arch":"x86_64"}})",
      bad,
      bad,
      bad,
      bad,
      R"({"ok":false,"error":"Command no_such not found"})",
      R"({"ok":true,"value":"/elegido"})",
      R"({"ok":false,"error":"Command plugin:dialog|save not found"})",
      R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})",
      R"({"ok":false,"error":"Command app_info not allowed by ACL"})",
  };
  EXPECT_EQ(replies.all(), expected);
  // "plugin:window|close" is absent: a refused call never reaches the plugin handler.
  EXPECT_EQ(plugin_calls, (std::vector<std::string>{"plugin:dialog|open", "plugin:dialog|save"}));
}

// The window's channel is held until the start-up hook, running on a thread
// of its own, has registered the shared states: calls of the program's own
// commands made meanwhile wait and are then served, and find Db and
// VaultState; plugin calls are served at once.
TEST(Channel, HeldUntilTheSharedStatesAreRegistered) {
  // Declared first and therefore destroyed last, after the channel and this test's handle on the
  // app.
  test::ScratchHome home;
  auto app = std::make_shared<util::AppHandle>();
  std::vector<std::string> plugin_calls;
  CommandChannel channel(app, "K3y", [&](commands::CommandCall& call) {
    plugin_calls.push_back(call.name);
    call.reply.success("/elegido");
    return true;
  });
  // Must come before the first send, or the own commands would be dispatched while the states are
  // still missing.
  channel.hold();
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> replies;
  auto send = [&](const std::string& cmd) {
    // cmd is captured by copy because a held call answers long after this lambda has returned.
    // Replies are stored in order of arrival here, so the command name is put in front to tell
    // them apart.
    channel.handle_message(R"({"key":"K3y","cmd":")" + cmd + R"(","args":{}})", Caller{},
                           commands::Reply([&, cmd](commands::ReplyValue v) {
                             std::lock_guard lock(mutex);
                             replies.push_back(cmd + " " + reply_envelope(v));
                             answered.notify_all();
                           }));
  };
  send("vault_status");
  send("plugin:dialog|open");
  send("settings_get");
  send("app_info");
  {
    std::lock_guard lock(mutex);
    // Four calls were sent and one has answered, so the three own commands are still waiting.
    EXPECT_EQ(replies, (std::vector<std::string>{R"(plugin:dialog|open {"ok":true,"value":"/elegido"})"}));
  }
  EXPECT_EQ(app->state<db::Db>(), nullptr);

  std::promise<void> registered;
  startup::setup_app_in_background(app, [&] { registered.set_value(); });
  // Blocks until the start-up thread has reported back; the states may not be looked up or the
  // channel released before that.
  registered.get_future().wait();
  ASSERT_NE(app->state<db::Db>(), nullptr);
  ASSERT_NE(app->state<vault::VaultState>(), nullptr);
  channel.release();
  // Sent after the release, to show that later calls are served directly and are not queued for
  // good.
  send("app_info");

  // Every call answers from the runtime's threads, in whichever order they end.
  std::unique_lock lock(mutex);
  // Five replies: the plugin call, three held calls and the one sent after the release. The lock
  // stays held afterwards, so the vector can be read below.
  ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(60), [&] { return replies.size() == 5; }));
  const std::string info =
      R"(app_info {"ok":true,"value":{"version":")" VQ_VERSION R"(","os":"linux","arch":"x86_64"}})";
  std::vector<std::string> in_order;
  for (const auto& r : replies) {
    if (r.starts_with("vault_status ")) {
      EXPECT_EQ(r, R"(vault_status {"ok":true,"value":{"folder":"","exists":false,"unlocked":false,"org_id":null,)"
                   R"("remembered":false}})");
    } else {
      // The settings are long, so only their start is compared and the bare name goes into the
      // list. vault_status is checked on its own and left out, which leaves four entries of five.
      in_order.push_back(r.starts_with("settings_get ") ? "settings_get" : r);
      if (r.starts_with("settings_get ")) {
        EXPECT_TRUE(r.starts_with(R"(settings_get {"ok":true,"value":{"warn_days":60,)")) << r;
      }
    }
  }
  ASSERT_FALSE(in_order.empty());
  EXPECT_EQ(in_order.front(), R"(plugin:dialog|open {"ok":true,"value":"/elegido"})");
  // The first entry is fixed because the plugin replied while the others were held; the rest may
  // end in any order and are sorted. This relies on the list not being empty, as asserted above.
  std::sort(in_order.begin() + 1, in_order.end());
  EXPECT_EQ(in_order, (std::vector<std::string>{R"(plugin:dialog|open {"ok":true,"value":"/elegido"})", info, info,
                                                "settings_get"}));
  EXPECT_EQ(plugin_calls, (std::vector<std::string>{"plugin:dialog|open"}));
}

// A hostile page's message: a million levels of args, or more bytes than the
// channel reads, is refused with its own text; the arguments of an admitted
// call arrive whole; and the channel goes on answering afterwards.
TEST(Channel, DeepAndLargeMessagesAreRefused) {
  auto app = std::make_shared<util::AppHandle>();
  std::vector<commands::Json> plugin_args;
  CommandChannel channel(app, "K3y", [&](commands::CommandCall& call) {
    plugin_args.push_back(std::get<commands::Json>(call.payload));
    call.reply.success(nullptr);
    return true;
  });
  SentReplies replies;
  auto send = [&](const std::string& msg) { channel.handle_message(msg, Caller{}, replies.next()); };
  // The message object counts as a level too: 255 lists make 256 levels and pass, 256 lists make
  // 257 and are refused.
  auto with_args = [](std::size_t levels, std::string cmd = "app_info") {
    return R"({"key":"K3y","cmd":")" + cmd + R"(","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // About two million bytes, well under the size limit, so it is the depth check that refuses it.
  // A parser that recursed without a limit could exhaust the stack here.
  send(with_args(1000000));
  send(with_args(256));  // with the message itself, one level too many
  // The padding alone is as long as the limit, so the text around it pushes the message over.
  send(R"({"key":"K3y","cmd":"app_info","args":{"pad":")" + std::string(kMaxMessageBytes, 'x') + R"("}})");
  send(with_args(255, "plugin:dialog|open"));
  const std::string big_but_allowed = R"({"key":"K3y","cmd":"plugin:dialog|open","args":{"pad":")";
  // The 3 stands for the closing quote and two braces, which makes the message exactly
  // kMaxMessageBytes long: the limit itself is still allowed.
  send(big_but_allowed + std::string(kMaxMessageBytes - big_but_allowed.size() - 3, 'x') + R"("}})");
  send(R"({"key":"K3y","cmd":"app_info","args":{}})");
  const std::string too_deep =
      R"({"ok":false,"error":"mensaje no válido en el canal de órdenes: el JSON anida más de 256 niveles de objetos y listas"})";
  const std::vector<std::string> expected = {
      too_deep,
      too_deep,
      R"x({"ok":false,"error":"mensaje demasiado grande para el canal de órdenes (el máximo es 8 MiB)"})x",
      R"({"ok":true,"value":null})",
      R"({"ok":true,"value":null})",
      R"({"ok":true,"value":{"version":")" VQ_VERSION R"(","os":"linux","arch":"x86_64"}})",
  };
  EXPECT_EQ(replies.all(), expected);
  // Just the two admitted plugin calls reached the handler; the assertion also protects the
  // indexing below.
  ASSERT_EQ(plugin_args.size(), 2u);
  EXPECT_EQ(json::write_compact(plugin_args[0]), std::string(255, '[') + std::string(255, ']'));
  EXPECT_EQ(plugin_args[1]["pad"].get_ref<const std::string&>().size(), kMaxMessageBytes - big_but_allowed.size() - 3);
}

TEST(Channel, KeyAndPageScript) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  // Z85 turns each 4 bytes into 5 characters, so these 8 bytes give 10.
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  const std::string a = make_channel_key(), b = make_channel_key();
  EXPECT_EQ(a.size(), 20u);
  // Each call has to produce a fresh key; a constant would pass the length check above.
  EXPECT_NE(a, b);
  const std::string script = bridge_script("webkit", a);
  EXPECT_NE(script.find("'" + a + "'"), std::string::npos);
  EXPECT_NE(script.find("'webkit'"), std::string::npos);
  // No placeholder may be left unfilled in the script given to the page.
  EXPECT_EQ(script.find("%%VQ_"), std::string::npos);
}

// The web view leaves out the DMABUF renderer on a machine without a GPU
// render node; one with a node keeps WebKit's default, and a value set by the
// caller is kept.
TEST(Renderer, ChosenFromTheRenderNodes) {
  constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  const char* old = std::getenv(kVariable);
  // Copied into a string because the pointer from getenv may become invalid once the variable is
  // changed.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  test::TempDir gpu, none;
  // A "card0" entry alone does not count as a render node, and "renderer" shares the first letters
  // of "renderD128" without being one.
  test::write_file(gpu / "card0", "");
  test::write_file(gpu / "renderD128", "");
  test::write_file(none / "card0", "");
  test::write_file(none / "renderer", "");  // not a render node
  EXPECT_TRUE(has_gpu_render_node(gpu.path()));
  EXPECT_FALSE(has_gpu_render_node(none.path()));
  // A folder that does not exist counts as having no node and must not throw.
  EXPECT_FALSE(has_gpu_render_node(none / "missing"));

  // before is the variable's value on entry, left_out the expected return value and after the
  // value left behind. The "0" row shows that a caller's choice wins even without a GPU, and the
  // "1" row that it wins with one.
  struct Case {
    std::optional<std::string> before;
    bool gpu;
    bool left_out;
    std::optional<std::string> after;
  } cases[] = {
      {std::nullopt, false, true, "1"},
      {std::nullopt, true, false, std::nullopt},
      {"0", false, false, "0"},
      {"1", true, true, "1"},
  };
  for (const auto& c : cases) {
    if (c.before) {
      ::setenv(kVariable, c.before->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
    EXPECT_EQ(choose_web_renderer(c.gpu ? gpu.path() : none.path()), c.left_out);
    const char* now = std::getenv(kVariable);
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
  }
  if (saved) {
    ::setenv(kVariable, saved->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
}

TEST(Renderer, ScriptEngineThresholdsForTheWebProcesses) {
  // Unset: each threshold is set; one the caller has set is kept.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Clears all the variables first, so values from the environment running the tests cannot hide a
  // threshold that was not set.
  for (const auto& o : kScriptEngineOptions) {
    const char* old = std::getenv(o.variable);
    saved.emplace_back(o.variable, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(o.variable);
  }
  ::setenv(kScriptEngineOptions[0].variable, "700", 1);
  choose_script_engine_thresholds();
  EXPECT_STREQ(std::getenv(kScriptEngineOptions[0].variable), "700");
  // Starts at 1 because entry 0 holds the caller's "700".
  for (std::size_t i = 1; i < std::size(kScriptEngineOptions); ++i) {
    EXPECT_STREQ(std::getenv(kScriptEngineOptions[i].variable), kScriptEngineOptions[i].value);
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TEST(WindowState, SavedAndRestored) {
  test::TempDir dir;
  const auto file = dir / std::string(kWindowStateFile);
  EXPECT_FALSE(load_window_state(file));
  // The values are given by position, so reordering the fields of WindowState changes what is
  // tested here.
  WindowState s{1200, 700, 40, 60, true, true, true, false};
  save_window_state(file, s);
  EXPECT_EQ(load_window_state(file), s);
  // Empty text, cut-off JSON, a zero width, a missing width and a list at the top: each must load
  // as nothing, not as a half-filled state.
  for (const char* broken : {"", "{", "{\"main\":{\"width\":0,\"height\":5}}", "{\"main\":{\"height\":5}}", "[]"}) {
    test::write_file(file, broken);
    EXPECT_FALSE(load_window_state(file)) << broken;
  }
}

TEST(Config, IdentityWindowAndIcon) {
  const auto c = config::app_config();
  // Written out by hand, so a version change has to be made here as well.
  EXPECT_EQ(c.version, (config::SemVer{0, 1, 48}));
  EXPECT_EQ(c.package.version, VQ_VERSION);
  EXPECT_EQ(c.window.title, "Velmoranquist");
  EXPECT_EQ(c.window.width, 1400);
  EXPECT_EQ(c.window.min_width, 960);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  config::SemVer v;
  // Too few parts, a suffix, letters, an empty part and a trailing dot are all refused: exactly
  // three plain numbers are accepted.
  for (const char* bad : {"0.1", "0.1.48-rc1", "a.b.c", "0..1", "1.2.3."}) EXPECT_FALSE(config::parse_semver(bad, v));
  const auto& icon = config::window_icon();
  // 32 by 32 pixels at 4 bytes each is 4096; the fourth byte of a pixel is its opacity.
  EXPECT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon[3], 0);                        // transparent corner
  // Row 16, column 4: (16 * 32 + 4) * 4 + 3 = 2067.
  EXPECT_EQ(icon[(16 * 32 + 4) * 4 + 3], 255);  // opaque inside
}

TEST(Startup, DataFolderThatCannotBeCreated) {
  test::TempDir dir;
  // A regular file stands where a folder is needed, so creating anything below it fails for every
  // user, root included, which removing permissions would not ensure.
  test::write_file(dir / "file", "x");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (dir / "file").c_str(), 1);
  util::AppHandle app;
  const auto r = startup::setup_app(app);
  ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  // The variable is set again before this point because a failed ASSERT leaves the test at once
  // and would keep later tests pointed at the file.
  ASSERT_FALSE(r);
  // The trailing "/" shows that the message names the folder below the configured path and not
  // just that path.
  EXPECT_TRUE(r.error().starts_with("Velmoranquist no puede abrirse: no se puede abrir la carpeta de datos " +
                                    (dir / "file").string() + "/"))
      << r.error();
  EXPECT_NE(r.error().find("vuelve a abrir el programa"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vq::shell
