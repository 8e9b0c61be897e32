// The shell's plugin modules through the real command channel and
// allow-list: dialogs and the window behind doubles, the desktop's D-Bus
// services as doubles on a private bus, and GIO launching real (recording)
// default applications chosen by a mimeapps.list of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "../../mocks/desktop/desktop_double.hpp"
#include "platform/opener.hpp"
#include "shell/channel.hpp"
#include "shell/dialogs.hpp"
#include "shell/plugins.hpp"
#include "shell/window_placement.hpp"
#include "test_support.hpp"

namespace vq::shell {
namespace {

namespace fs = std::filesystem;
using json::Json;

// ---- The desktop of these tests ------------------------------------------------

// One per test process, set up before anything reads the environment: a
// private bus, and default applications that write what they were given
// into a log instead of showing it.
struct Desktop {
  // Declared first because the log path and the bus folder are made from it. Members are destroyed
  // in reverse order, so the bus goes before the folder it lives in.
  test::TempDir dir;
  std::unique_ptr<test::PrivateBus> bus;
  fs::path log = dir / "opened.log";

  // Points the user's data and configuration folders into the scratch folder, so the associations
  // of whoever runs the tests play no part. The variables stay set for the rest of the process,
  // which is why one instance serves all the tests here.
  Desktop() {
    bus = std::make_unique<test::PrivateBus>(dir / "bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    const fs::path data = dir / "data", config = dir / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_DIRS", "/usr/share", 1);  // the shared MIME database
    const fs::path record = dir / "record";
    test::write_file(record, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" + log.string() + "'\n");
    fs::permissions(record, fs::perms::owner_all);
    // All three applications claim all of these types, so the choice between them rests on
    // mimeapps.list alone. Programs, scripts, launchers and ftp have a handler too: when one of
    // them is refused, the refusal cannot be put down to a missing application.
    const char* types =
        "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;"
        "x-scheme-handler/ftp;application/pdf;text/plain;text/csv;inode/directory;application/x-desktop;"
        "application/x-executable;application/x-sharedlib;application/x-shellscript;";
    for (const char* app : {"browser", "viewer", "files"}) {
      test::write_file(data / "applications" / ("vq-" + std::string(app) + ".desktop"),
                       "[Desktop Entry]\nType=Application\nName=" + std::string(app) + "\nExec=" + record.string() +
                           " " + app + " %u\nMimeType=" + types + "\n");
    }
    // Each kind of target gets its own application, so the first word of a log line tells which
    // association was followed: addresses go to browser, documents to viewer, folders to files.
    test::write_file(config / "mimeapps.list",
                     "[Default Applications]\n"
                     "x-scheme-handler/http=vq-browser.desktop\nx-scheme-handler/https=vq-browser.desktop\n"
                     "x-scheme-handler/mailto=vq-browser.desktop\nx-scheme-handler/tel=vq-browser.desktop\n"
                     "x-scheme-handler/ftp=vq-browser.desktop\n"
                     "application/pdf=vq-viewer.desktop\ntext/plain=vq-viewer.desktop\ntext/csv=vq-viewer.desktop\n"
                     "application/x-desktop=vq-viewer.desktop\napplication/x-executable=vq-viewer.desktop\n"
                     "application/x-sharedlib=vq-viewer.desktop\napplication/x-shellscript=vq-viewer.desktop\n"
                     "inode/directory=vq-files.desktop\n");
  }

  static Desktop& get() {
    // Built at the first call and kept until the process ends. The log is therefore shared between
    // tests, and a test that reads it has to call forget() first.
    static Desktop d;
    return d;
  }

  // The lines the default applications wrote, once there are `count`.
  std::vector<std::string> opened(std::size_t count) {
    // Launched applications write in their own time, so the log is polled up to 200 times, 50 ms
    // apart, about 10 seconds. When time runs out the lines found so far are returned, and the
    // caller's comparison fails showing them. More lines than `count` are returned as well.
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
      // Each pass reads the whole log again; without this, lines from the pass before would be
      // counted twice.
      lines.clear();
      if (fs::exists(log)) {
        std::istringstream in(test::read_file(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }
  // A log that does not exist is no error here. Lines still on their way would land in the next
  // log, so wait for the expected ones with opened() before calling this.
  void forget() { fs::remove(log); }
};

// The path must exist, since canonical() throws otherwise. It also resolves links, so a temporary
// folder reached through a link still gives the URI of the real place. The text from GLib is owned
// here and freed once copied.
std::string file_uri(const fs::path& p) {
  gchar* uri = g_filename_to_uri(fs::canonical(p).c_str(), nullptr, nullptr);
  std::string out(uri);
  g_free(uri);
  return out;
}

// ---- Doubles of the window and the dialog layer --------------------------------

struct FakeWindow : WindowHost {
  // All calls go into one list, so a test can check their order across methods, such as "save"
  // before "exit 0". Nothing is really closed or saved, and a test can go on after an exit.
  std::vector<std::string> events;
  void write_clipboard(const std::string& text) override { events.push_back("clipboard " + text); }
  void save_window_state() override { events.push_back("save"); }
  void restore_window_state() override { events.push_back("restore"); }
  void exit(int code) override { events.push_back("exit " + std::to_string(code)); }
};

// Keeps each request for inspection and answers it at once from a queue filled beforehand. The
// callback runs before message() or pick() returns, so no main loop is needed.
struct FakeDialogs : DialogLayer {
  std::vector<MessageRequest> messages;
  std::vector<FileRequest> picks;
  std::deque<std::size_t> pressed;              // next answers of message()
  std::deque<std::vector<std::string>> chosen;  // next answers of pick()
  void message(const MessageRequest& r, std::move_only_function<void(std::size_t)> done) override {
    messages.push_back(r);
    // With no answer queued the first button counts as pressed.
    const std::size_t i = pressed.empty() ? 0 : pressed.front();
    if (!pressed.empty()) pressed.pop_front();
    done(i);
  }
  void pick(const FileRequest& r, std::move_only_function<void(std::vector<std::string>)> done) override {
    picks.push_back(r);
    // With no answer queued the list is empty, which the plugin reports to the page as a cancelled
    // dialog.
    auto paths = chosen.empty() ? std::vector<std::string>{} : chosen.front();
    if (!chosen.empty()) chosen.pop_front();
    done(std::move(paths));
  }
};

// The plugins behind the real channel, as the window has them.
struct Shell {
  // The order of these members matters: the plugins are built from the two doubles, and the
  // channel's handler calls the plugins. The handler also captures `this`, so a Shell must stay
  // where it was built.
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  Plugins plugins;
  CommandChannel channel;

  explicit Shell(PluginSettings settings = {})
      : plugins(dialogs, window, std::move(settings)),
        channel(std::make_shared<util::AppHandle>(), "key",
                [this](commands::CommandCall& c) { return plugins.handle(c); }) {}

  // The page's call: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  Json invoke(const std::string& name, Json args = Json::object()) {
    // Shared with the reply callback: if the wait below runs out, a late reply still finds a
    // living promise to set.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    // The key has to equal the one given to the channel in the constructor.
    Json message = {{"key", "key"}, {"cmd", name}, {"args", std::move(args)}};
    channel.handle_message(json::write_compact(message), Caller{},
                           commands::Reply([done](commands::ReplyValue v) { done->set_value(reply_envelope(v)); }));
    // A lost reply gives a plain JSON string after 20 seconds instead of blocking the run. It
    // equals neither ok() nor failed(), so a comparison with either fails and shows "no reply".
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no reply";
    return *json::parse_strict(answer.get());
  }
};

Json ok(Json value) { return {{"ok", true}, {"value", std::move(value)}}; }
Json failed(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// ---- Opener --------------------------------------------------------------------

TEST(Opener, UrlsInScopeGoToTheDefaultHandlerAndTheRestIsRefused) {
  Desktop& d = Desktop::get();
  d.forget();
  Shell s;
  // The addresses must arrive unchanged: the query and the %20 keep their form, and a bare
  // "mailto:" with nothing behind it is still in scope.
  for (const char* url : {"https://sede.example.es/a?b=1&c=%20", "http://x.es", "mailto:", "tel:+34900000000"}) {
    EXPECT_EQ(s.invoke("plugin:opener|open_url", {{"url", url}}), ok(nullptr)) << url;
  }
  auto lines = d.opened(4);
  // Each launch is a process of its own, so the order of the lines in the log is not fixed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"browser http://x.es", "browser https://sede.example.es/a?b=1&c=%20",
                                             "browser mailto:", "browser tel:+34900000000"}));
  d.forget();
  for (const char* url : {"ftp://x.es/", "HTTPS://X.ES", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    EXPECT_EQ(s.invoke("plugin:opener|open_url", {{"url", url}}),
              failed(std::string("Not allowed to open url ") + url));
  }
  EXPECT_EQ(s.invoke("plugin:opener|open_url", {{"url", "https://x.es"}, {"with", "/usr/bin/xterm"}}),
            failed("no se abren direcciones con un programa elegido: /usr/bin/xterm"));
  EXPECT_EQ(s.invoke("plugin:opener|open_url", {}),
            failed("invalid args `url` for command `open_url`: command open_url missing required key url"));
  EXPECT_EQ(s.invoke("plugin:opener|open_path", {{"path", "/bin/sh"}}),
            failed("Command plugin:opener|open_path not allowed by ACL"));
  // That nothing happened can only be seen after giving a launch time to reach the log; checking
  // at once would pass even if a program had been started.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(d.log)) << "a refused address reached a program";
}

TEST(Opener, FilesOpenWithTheirApplicationButProgramsAndLaunchersNever) {
  Desktop& d = Desktop::get();
  d.forget();
  test::TempDir files;
  // The executable bits are added to the mode the file already has, so it stays readable and its
  // type can still be told from its content.
  const auto make = [&](const std::string& name, const std::string& content, bool executable = false) {
    const fs::path p = files / name;
    test::write_file(p, content);
    if (executable) fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
    return p;
  };
  // The space and the accent in the name show that the application receives the real path and not
  // a percent-encoded one.
  const fs::path pdf = make("notificación 1.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n");
  const fs::path pdf_x = make("compartido.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n", true);  // shares mounted 0755
  fs::create_directories(files / "carpeta");

  EXPECT_TRUE(platform::open_path(pdf));
  EXPECT_TRUE(platform::open_path(pdf_x));
  EXPECT_TRUE(platform::open_path(files / "carpeta"));
  auto lines = d.opened(3);
  std::sort(lines.begin(), lines.end());
  // Local files reach the application as paths.
  std::vector<std::string> want{"files " + fs::canonical(files / "carpeta").string(),
                                "viewer " + fs::canonical(pdf_x).string(), "viewer " + fs::canonical(pdf).string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);

  d.forget();
  const std::string elf = test::read_file("/bin/true");
  // The link is made before its target exists, which is allowed. The list below creates "programa"
  // before the loop opens the link, so by then it leads to a real program behind a .pdf name.
  fs::create_symlink(files / "programa", files / "enlace.pdf");
  // Each entry is recognised by a different sign: the content, whatever the name says; the target
  // of a link; the .desktop ending in either case; a "#!" first line; the executable bit on plain
  // text. An executable bit alone does not refuse a file, as the PDF above with that bit opens.
  const fs::path launchers[] = {
      make("programa", elf, true),
      make("informe.pdf", elf),  // a program whatever its name says
      files / "enlace.pdf",
      make("abrir.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/sh -c true\n"),
      make("ABRIR.DESKTOP", "[Desktop Entry]\nType=Application\nExec=/bin/sh -c true\n"),
      make("guion.txt", "#!/bin/sh\necho hola\n"),
      make("notas.txt", "echo hola\n", true),  // a text file marked executable is a script
      make("setup.exe", "MZ\x90\x00\x03\x00\x00\x00"),
  };
  // The error names the path as it was given: for the link it shows enlace.pdf, not the program it
  // leads to.
  for (const auto& p : launchers) {
    auto r = platform::open_path(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().display(), "no se abren programas ni lanzadores: " + p.string());
  }
  EXPECT_EQ(platform::open_path(files / "no-está.pdf").error().display(),
            "no existe " + (files / "no-está.pdf").string());
  // A device exists but is neither a file nor a folder, so it gets a different error from a
  // missing path. File addresses are refused by open_url itself, below the page's scope and in
  // either case, so they cannot get round the checks of open_path.
  EXPECT_EQ(platform::open_path("/dev/null").error().display(), "no se puede abrir /dev/null");
  EXPECT_EQ(platform::open_url("file:///bin/true").error().display(), "no se puede abrir file:///bin/true");
  EXPECT_EQ(platform::open_url("FILE:///bin/true").error().display(), "no se puede abrir FILE:///bin/true");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(d.log)) << test::read_file(d.log);
}

TEST(Opener, RevealAsksTheFileManagerAndElseOpensTheFolder) {
  // The desktop seam that the commands checking their paths use.
  Desktop& d = Desktop::get();
  d.forget();
  test::TempDir files;
  const fs::path doc = files / "justificante.pdf";
  test::write_file(doc, "%PDF-1.4\n");
  {
    // The double answers as file manager only inside this block. The same file is revealed again
    // after it, when nobody answers on the bus.
    test::DesktopDouble desktop(d.bus->address(), {.notifications = false});
    EXPECT_TRUE(platform::reveal_path(doc));
    EXPECT_TRUE(platform::reveal_path(files.path()));
    const auto calls = desktop.wait_for(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["method"], "ShowItems");
    // A folder is passed as the item to show, just like a file; the file manager gets the URI of
    // the path itself and not of its parent.
    EXPECT_EQ(calls[0]["uris"], Json::array({file_uri(doc)}));
    EXPECT_EQ(calls[1]["uris"], Json::array({file_uri(files.path())}));
  }
  // No file manager on the bus: the folder that holds it.
  EXPECT_TRUE(platform::reveal_path(doc));
  // The fallback opens the parent folder with its default application, so the log names the folder
  // and not the document.
  EXPECT_EQ(d.opened(1), std::vector<std::string>{"files " + fs::canonical(files.path()).string()});
  EXPECT_EQ(platform::reveal_path(files / "nada").error().display(), "no existe " + (files / "nada").string());
}

TEST(Opener, PagesCannotRevealAnyPath) {
  // A script in the page could otherwise probe for and show any file.
  Desktop& d = Desktop::get();
  d.forget();
  test::TempDir files;
  const fs::path doc = files / "justificante.pdf";
  test::write_file(doc, "%PDF-1.4\n");
  Shell s;
  // A file manager is present on purpose: a reveal that got through would be recorded here, while
  // without one it would show up in the log checked at the end.
  test::DesktopDouble desktop(d.bus->address(), {.notifications = false});
  // One allowed-looking file, the list form of the argument and a system file: the refusal depends
  // on the command's name, so the text is the same for all three.
  for (const Json& args :
       {Json{{"path", doc.string()}}, Json{{"paths", {files.path().string()}}}, Json{{"path", "/etc/passwd"}}}) {
    EXPECT_EQ(s.invoke("plugin:opener|reveal_item_in_dir", args),
              failed("Command plugin:opener|reveal_item_in_dir not allowed by ACL"));
  }
  // Even past the allow-list the opener has no such command.
  commands::CommandCall call{"plugin:opener|reveal_item_in_dir", Json{{"path", doc.string()}}, nullptr,
                             commands::Reply([](commands::ReplyValue) {})};
  // False means that no plugin took the call, so a change to the allow-list alone would not bring
  // the command back.
  EXPECT_FALSE(s.plugins.handle(call));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(desktop.wait_for(0).empty());
  EXPECT_FALSE(fs::exists(d.log));
}

// ---- Notifications ---------------------------------------------------------------

TEST(Notifications, SentToTheServiceAndLostWithoutOne) {
  Desktop& d = Desktop::get();
  Shell s;
  const Json options = {{"options", {{"title", "DEHú: 2 notificaciones"}, {"body", "García & <Hijos> S.L."}}}};
  // The body is escaped only if the service says it reads markup: "&" becomes "&amp;" for the
  // first double and stays "&" for the second. Escaping for a plain service would show the
  // entities to the user.
  for (bool markup : {true, false}) {
    test::DesktopDouble desktop(d.bus->address(), {.file_manager = false, .body_markup = markup});
    EXPECT_EQ(s.invoke("plugin:notification|notify", options), ok(nullptr));
    // The capabilities are asked for again before the second notification, so an answer from a
    // former service is not reused for one that replaced it.
    const auto calls = desktop.wait_for(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["method"], "GetCapabilities");
    EXPECT_EQ(calls[1]["method"], "Notify");
    EXPECT_EQ(calls[1]["app_name"], "Velmoranquist");
    EXPECT_EQ(calls[1]["summary"], "DEHú: 2 notificaciones");
    EXPECT_EQ(calls[1]["body"], markup ? "García &amp; &lt;Hijos&gt; S.L." : "García & <Hijos> S.L.");
    EXPECT_EQ(calls[1]["desktop_entry"], "es.marlowquendisvar.velmoranquist");
  }
  // No service: the notification is lost, the call is not.
  const auto start = std::chrono::steady_clock::now();
  // The double went out of scope with the loop. The page still gets a success, and within 5
  // seconds, so a desktop without the service neither blocks nor fails the caller.
  EXPECT_EQ(s.invoke("plugin:notification|notify", options), ok(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  EXPECT_EQ(s.invoke("plugin:notification|is_permission_granted"), ok(true));
  EXPECT_EQ(s.invoke("plugin:notification|request_permission"), ok("granted"));
  // A wrong type is an error for the page, unlike a missing service. The command "batch" passes
  // the allow-list but has no handler, hence "not found" and not "not allowed by ACL".
  EXPECT_EQ(s.invoke("plugin:notification|notify", {{"options", {{"title", 3}}}}),
            failed("invalid args `options` for command `notify`: invalid type: integer, expected a string"));
  EXPECT_EQ(s.invoke("plugin:notification|batch", {}), failed("Command plugin:notification|batch not found"));
}

// ---- Dialogs ---------------------------------------------------------------------

TEST(Dialogs, MessageButtonsAndAnswers) {
  Shell s;
  // Standard buttons show Spanish labels but answer with fixed English words, while custom ones
  // answer with their own label. With "OkCancel", pressing index 1 shows "Cancelar" and returns
  // "Cancel".
  struct Case {
    Json buttons;
    std::vector<std::string> labels;
    std::size_t pressed;
    Json answer;
  } cases[] = {
      {nullptr, {"Aceptar"}, 0, "Ok"},
      {"Ok", {"Aceptar"}, 0, "Ok"},
      {"OkCancel", {"Aceptar", "Cancelar"}, 0, "Ok"},
      {"OkCancel", {"Aceptar", "Cancelar"}, 1, "Cancel"},
      {"YesNo", {"Sí", "No"}, 0, "Yes"},
      {"YesNo", {"Sí", "No"}, 1, "No"},
      {{{"OkCustom", "Entendido"}}, {"Entendido"}, 0, "Entendido"},
      {{{"OkCancelCustom", {"Aceptar notificación", "Volver"}}},
       {"Aceptar notificación", "Volver"},
       0,
       "Aceptar notificación"},
      {{{"OkCancelCustom", {"Aceptar notificación", "Volver"}}}, {"Aceptar notificación", "Volver"}, 1, "Volver"},
      // One label on both buttons: cancelling must not read as the OK label.
      {{{"OkCancelCustom", {"Sí", "Sí"}}}, {"Sí", "Sí"}, 1, nullptr},
  };
  for (const auto& c : cases) {
    // One answer is queued for each call and taken by it, so a press never carries over to the
    // next case.
    s.dialogs->pressed.push_back(c.pressed);
    Json args = {{"message", "¿Aceptar la notificación?"}, {"title", "DEHú"}, {"kind", "warning"}};
    // A null here stands for leaving the argument out, which gives the single "Aceptar" button.
    if (!c.buttons.is_null()) args["buttons"] = c.buttons;
    EXPECT_EQ(s.invoke("plugin:dialog|message", args), ok(c.answer)) << c.buttons;
    const MessageRequest& r = s.dialogs->messages.back();
    std::vector<std::string> labels;
    for (const auto& b : r.buttons) labels.push_back(b.label);
    EXPECT_EQ(labels, c.labels) << c.buttons;
    EXPECT_EQ(r.title, "DEHú");
    EXPECT_EQ(r.message, "¿Aceptar la notificación?");
    EXPECT_EQ(r.kind, MessageKind::Warning);
  }
  EXPECT_EQ(s.invoke("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}),
            failed("invalid args `kind` for command `message`: unknown variant `fatal`, expected one of `info`, "
                   "`warning`, `error`"));
  EXPECT_EQ(s.invoke("plugin:dialog|message", {{"message", "x"}, {"buttons", "Maybe"}}).at("ok"), false);
  EXPECT_EQ(s.invoke("plugin:dialog|message", {{"title", "x"}}),
            failed("invalid args `message` for command `message`: command message missing required key message"));
  // Each case showed one dialog, so an equal count proves that the three bad calls above were
  // refused before reaching the dialog layer.
  EXPECT_EQ(s.dialogs->messages.size(), std::size(cases)) << "a refused call showed a dialog";
}

TEST(Dialogs, OpenAndSaveRequestsAndAnswers) {
  Shell s;
  test::TempDir t;
  fs::create_directories(t / "copias");

  s.dialogs->chosen.push_back({"/datos/a.p12"});
  EXPECT_EQ(s.invoke("plugin:dialog|open",
                     {{"options",
                       {{"title", "Certificado"},
                        {"filters", {{{"name", "Certificados"}, {"extensions", {"p12", "PFX", ".cer", "7z"}}}}}}}}),
            ok("/datos/a.p12"));
  FileRequest want{FileDialogMode::OpenFile, false, "Certificado", "", "", {}, false};
  // Upper and lower case are both matched. The bracket form is added only from two letters on,
  // where mixed spellings exist: "pfx" gets it for "Pfx", while "p12" has one letter and two
  // patterns cover it. The dot in ".cer" is dropped.
  want.filters = {
      {"Certificados",
       {"*.p12", "*.P12", "*.pfx", "*.PFX", "*.[pP][fF][xX]", "*.cer", "*.CER", "*.[cC][eE][rR]", "*.7z", "*.7Z"}}};
  EXPECT_EQ(s.dialogs->picks.back(), want);

  // With "multiple" the answer is a list, where the single choice above gave a plain string. A
  // cancelled dialog gives null in both modes and not an empty list.
  s.dialogs->chosen.push_back({"/a", "/b"});
  EXPECT_EQ(s.invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}}), ok(Json::array({"/a", "/b"})));
  EXPECT_EQ(s.invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}}), ok(nullptr));  // cancelled

  s.dialogs->chosen.push_back({"/compartida"});
  EXPECT_EQ(
      s.invoke("plugin:dialog|open",
               {{"options",
                 {{"directory", true}, {"title", "Carpeta compartida"}, {"defaultPath", (t / "copias").string()}}}}),
      ok("/compartida"));
  EXPECT_EQ(s.dialogs->picks.back().mode, FileDialogMode::OpenFolder);
  // The default path is an existing folder, so the dialog starts inside it.
  EXPECT_EQ(s.dialogs->picks.back().folder, (t / "copias").string());

  s.dialogs->chosen.push_back({(t / "copias/boveda.certvault").string()});
  EXPECT_EQ(s.invoke("plugin:dialog|save",
                     {{"options",
                       {{"title", "Guardar copia de la bóveda"},
                        {"defaultPath", (t / "copias/boveda-2026-01-02.certvault").string()},
                        {"filters", {{{"name", "Bóveda Velmoranquist"}, {"extensions", {"certvault"}}}}}}}}),
            ok((t / "copias/boveda.certvault").string()));
  // A reference into the list of requests: the next dialog may move that list, so it must not be
  // used after the next invoke.
  const FileRequest& save = s.dialogs->picks.back();
  EXPECT_EQ(save.mode, FileDialogMode::Save);
  EXPECT_TRUE(save.confirm_overwrite);
  // The default path is split: its folder exists and becomes the start folder, and the last part
  // becomes the proposed name.
  EXPECT_EQ(save.folder, (t / "copias").string());
  EXPECT_EQ(save.name, "boveda-2026-01-02.certvault");
  EXPECT_EQ(save.filters.at(0).patterns,
            (std::vector<std::string>{"*.certvault", "*.CERTVAULT", "*.[cC][eE][rR][tT][vV][aA][uU][lL][tT]"}));

  // A bare name proposes no folder, and a missing title falls back to "Guardar". No answer is
  // queued, so the call ends as cancelled.
  EXPECT_EQ(s.invoke("plugin:dialog|save", {{"options", {{"defaultPath", "certificados-2026-01-02.csv"}}}}),
            ok(nullptr));
  EXPECT_EQ(s.dialogs->picks.back().name, "certificados-2026-01-02.csv");
  EXPECT_EQ(s.dialogs->picks.back().folder, "");
  EXPECT_EQ(s.dialogs->picks.back().title, "Guardar");

  // Taken before the bad calls, so the last check can tell that none of them opened a dialog.
  const std::size_t shown = s.dialogs->picks.size();
  EXPECT_EQ(s.invoke("plugin:dialog|open", {}),
            failed("invalid args `options` for command `open`: command open missing required key options"));
  EXPECT_EQ(s.invoke("plugin:dialog|open", {{"options", {{"filters", {{{"name", "x"}}}}}}}),
            failed("invalid args `options` for command `open`: missing field `extensions`"));
  EXPECT_EQ(s.invoke("plugin:dialog|save", {{"options", {{"title", false}}}}).at("ok"), false);
  EXPECT_EQ(s.dialogs->picks.size(), shown);
}

TEST(Dialogs, ExtensionPatterns) {
  // Without letters one pattern is enough, as for "123". "*" stays as it is and an empty extension
  // gives no pattern at all. A "[" is written "[[]" so that it matches itself: bare, it would open
  // a set of characters in the pattern.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"csv", {"*.csv", "*.CSV", "*.[cC][sS][vV]"}},
      {"CSV", {"*.csv", "*.CSV", "*.[cC][sS][vV]"}},
      {".pdf", {"*.pdf", "*.PDF", "*.[pP][dD][fF]"}},
      {"p", {"*.p", "*.P"}},
      {"123", {"*.123"}},
      {"*", {"*"}},
      {"", {}},
      {"a[b", {"*.a[[]b", "*.A[[]B", "*.[aA][[][bB]"}},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(extension_patterns(ext), want) << ext;
}

// ---- Process, clipboard, window state --------------------------------------------

TEST(Process, ExitAndRestart) {
  test::TempDir t;
  const fs::path started = t / "started";
  const fs::path exe = t / "velmoranquist";
  // Stands in for the installed program and writes the arguments it was started with to a file.
  test::write_file(exe, "#!/bin/sh\necho \"$*\" > '" + started.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
  {
    Shell s(PluginSettings{exe, "", nullptr});
    EXPECT_EQ(s.invoke("plugin:process|exit", {{"code", 3}}), ok(nullptr));
    EXPECT_EQ(s.invoke("plugin:process|exit", {}),
              failed("invalid args `code` for command `exit`: command exit missing required key code"));
    // The refused exit in between leaves no event. The window double only records "exit 3", which
    // is why a restart can follow in the same Shell.
    EXPECT_EQ(s.invoke("plugin:process|restart"), ok(nullptr));
    // The state is saved before the new instance starts, then this one ends with 0.
    EXPECT_EQ(s.window->events, (std::vector<std::string>{"exit 3", "save", "exit 0"}));
    // The new instance runs on its own, so its file is awaited for up to 100 times 50 ms, 5
    // seconds.
    for (int i = 0; i < 100 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // started with the one argument that takes the running program's name over
    EXPECT_EQ(test::read_file(started), "--gapplication-replace\n");
  }
  Shell gone(PluginSettings{t / "borrado", "", nullptr});
  EXPECT_EQ(gone.invoke("plugin:process|restart"),
            failed("no se puede reiniciar: no se encuentra el programa " + (t / "borrado").string()));
  // The save comes before the program is looked for, so it happens even when the start fails; the
  // exit depends on a successful start.
  EXPECT_EQ(gone.window->events, std::vector<std::string>{"save"}) << "a failed restart ended the program";
}

TEST(Clipboard, WriteTextOnly) {
  Shell s;
  EXPECT_EQ(s.invoke("plugin:clipboard-manager|write_text", {{"text", "MIIB\u00f1=="}}), ok(nullptr));
  EXPECT_EQ(s.invoke("plugin:clipboard-manager|write_text", {{"label", nullptr}, {"text", ""}}), ok(nullptr));
  EXPECT_EQ(s.invoke("plugin:clipboard-manager|write_text", {{"text", 5}}).at("ok"), false);
  EXPECT_EQ(s.invoke("plugin:clipboard-manager|read_text"),
            failed("Command plugin:clipboard-manager|read_text not allowed by ACL"));
  // An empty text is written like any other, and a null label is accepted. The number and the read
  // attempt left no event, so neither reached the window.
  EXPECT_EQ(s.window->events, (std::vector<std::string>{"clipboard MIIB\u00f1==", "clipboard "}));
}

TEST(WindowState, PluginCommands) {
  Shell s;
  EXPECT_EQ(s.invoke("plugin:window-state|filename"), ok(".window-state.json"));
  EXPECT_EQ(s.invoke("plugin:window-state|save_window_state", {{"flags", 63}}), ok(nullptr));
  EXPECT_EQ(s.invoke("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 63}}), ok(nullptr));
  // The two commands lead to one window call each, in the order asked, and asking for the file
  // name touches the window not at all.
  EXPECT_EQ(s.window->events, (std::vector<std::string>{"save", "restore"}));
}

// The window's least size and the size it asks for, with the desktop's frame
// around them, never exceed the work area they open in.
TEST(WindowState, SizesFittedToTheWorkArea) {
  const ScreenArea small{0, 0, 1024, 600}, panel{0, 0, 1024, 568}, large{0, 0, 1920, 1050}, unknown{};
  // The frame is taken off the area before comparing: 1400x900 in 1024x600 with a 2x24 frame gives
  // 1024-2 by 600-24, so 1022x576. An empty area means its size is not known and changes nothing.
  // In the last case the frame is larger than the area, 20-30 and 10-24, and each side stops at 1.
  struct Case {
    WindowSize size;
    ScreenArea area;
    WindowSize frame;
    WindowSize want;
  } cases[] = {
      {{960, 640}, small, {}, {960, 600}},        {{960, 640}, small, {2, 24}, {960, 576}},
      {{960, 640}, panel, {2, 24}, {960, 544}},   {{1400, 900}, small, {2, 24}, {1022, 576}},
      {{960, 640}, large, {2, 24}, {960, 640}},  // fits: kept
      {{960, 640}, unknown, {2, 24}, {960, 640}}, {{960, 640}, {0, 0, 20, 10}, {30, 24}, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitted_to_area(c.size, c.area, c.frame), c.want)
        << c.size.width << "x" << c.size.height << " in " << c.area.width << "x" << c.area.height;
  }
}

TEST(WindowState, PlacementWithinTheMonitors) {
  const ScreenArea one[] = {{0, 0, 1600, 1000}};
  // The second monitor begins above the first, at y -200, so a negative y can be a good position:
  // -150 lies on it, while the same place with only the first monitor does not.
  const ScreenArea two[] = {{0, 0, 1600, 1000}, {1600, -200, 1280, 1024}};
  const auto at = [](int x, int y, int w, int h) {
    WindowState s;
    s.x = x;
    s.y = y;
    s.width = w;
    s.height = h;
    return s;
  };
  // Keeps the size but has no x or y: a position that cannot be used is dropped, not moved to the
  // nearest edge.
  WindowState centred;
  centred.width = 1000;
  centred.height = 700;
  // A position survives if the title bar can be reached: x -500 with width 1000 leaves 500 pixels
  // on the screen. A window larger than its monitor is cut to it, 3000x2000 to 1600x1000. With no
  // monitors known, the saved state is kept as it is.
  struct Case {
    WindowState saved;
    std::span<const ScreenArea> monitors;
    WindowState want;
  } cases[] = {
      {at(40, 30, 1000, 700), one, at(40, 30, 1000, 700)},
      {at(-500, 10, 1000, 700), one, at(-500, 10, 1000, 700)},  // partly off, title bar reachable
      {at(5000, 30, 1000, 700), one, centred},                  // beyond every monitor
      {at(40, -40, 1000, 700), one, centred},                   // top edge above the screen
      {at(1700, -150, 1000, 700), two, at(1700, -150, 1000, 700)},
      {at(1700, -150, 1000, 700), one, centred},  // the second monitor is gone
      {at(10, 10, 3000, 2000), one, at(10, 10, 1600, 1000)},
      {at(10, 10, 1000, 700), {}, at(10, 10, 1000, 700)},
  };
  for (const auto& c : cases) {
    // The failure text reads x and y without checking them, so each saved state in the list must
    // have a position, as those made by `at` do.
    EXPECT_EQ(placement_for_monitors(c.saved, c.monitors), c.want) << *c.saved.x << "," << *c.saved.y;
  }
}

}  // namespace
}  // namespace vq::shell
