/*
 * Hands URLs and paths to the desktop through GIO. A URL has only its scheme examined, while a
 * path to open passes launcher_check, is resolved to its real location and becomes a file URI;
 * both end in launch_uri. Revealing asks the file manager on the session bus first and opens the
 * parent folder when no reply comes. Checks and launches work on the resolved path, but errors
 * carry the path as the caller gave it.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <memory>

#include "platform/launch_environment.hpp"
#include "util/text.hpp"

namespace vq::platform {

namespace {

namespace fs = std::filesystem;

// Text returned by GLib must go back through g_free, not delete, hence the custom deleter.
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Consumes the error: it is freed here, so the caller must not touch it afterwards. Null gives the
// empty text, which display() then leaves out.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

// `subject` is what an error names, so a path can be reported as the user knows it although a URI
// was launched. Success means the handler was started, not that it managed to show the item.
std::expected<void, OpenerError> launch_uri(const std::string& uri, const std::string& subject) {
  GError* error = nullptr;
  GAppLaunchContext* context = new_launch_context();
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) return std::unexpected(OpenerError{OpenerError::Kind::Failed, subject, take_error(error)});
  return {};
}

// g_filename_to_uri accepts absolute paths only and percent-escapes what a URI cannot hold, so
// callers make the path absolute first.
std::expected<std::string, OpenerError> file_uri(const fs::path& path) {
  GError* error = nullptr;
  GText uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) return std::unexpected(OpenerError{OpenerError::Kind::Failed, path.string(), take_error(error)});
  return std::string(uri.get());
}

// Content types that start programs rather than show documents.
constexpr std::array kLauncherTypes = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-elf",
    "application/x-core",
    "application/x-desktop",
    "application/x-shellscript",
    "application/x-csh",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/vnd.microsoft.portable-executable",
    "application/x-bat",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "application/vnd.appimage",
    "application/x-appimage",
    "application/x-flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak",
    "application/x-deb",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-msdos-program",
};

// Compares in lower case, so "App.DESKTOP" counts as well.
bool ends_with_desktop(const fs::path& p) {
  const std::string name = util::ascii_lowercase(p.filename().string());
  return name.ends_with(".desktop");
}

}  // namespace

std::string OpenerError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "no existe " + util::quoted_excerpt(subject, util::kQuotedPathMaxChars);
    case Kind::Launcher:
      return "no se abren programas ni lanzadores: " + util::quoted_excerpt(subject, util::kQuotedPathMaxChars);
    case Kind::Unsupported:
      return "no se puede abrir " + util::quoted_excerpt(subject, util::kQuotedPathMaxChars);
    case Kind::Failed:
      break;
  }
  // Only Failed gets here; it is the one kind whose detail is shown, and the colon is dropped when
  // the desktop gave no message.
  return "no se ha podido abrir " + util::quoted_excerpt(subject, util::kQuotedPathMaxChars) +
         (detail.empty() ? "" : ": " + detail);
}

// The tests run from cheap to costly: existence, kind of file, name, first bytes, then the content
// type from GIO. The first that matches decides, and nullopt means none did.
std::optional<OpenerError> launcher_check(const fs::path& path) {
  const std::string subject = path.string();
  std::error_code ec;
  // Resolves symbolic links, so the later tests look at the file that would really be opened. A
  // dangling link fails here and is reported as NotFound.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return OpenerError{OpenerError::Kind::NotFound, subject, {}};
  const fs::file_status status = fs::status(target, ec);
  if (ec) return OpenerError{OpenerError::Kind::NotFound, subject, {}};
  if (fs::is_directory(status)) return std::nullopt;
  // Must come before the file is opened below: opening a FIFO for reading, for one, would block
  // until a writer appears.
  if (!fs::is_regular_file(status)) return OpenerError{OpenerError::Kind::Unsupported, subject, {}};
  // Both names count: a link "notes.txt" to "app.desktop" is caught by its target, and a link
  // "app.desktop" to "notes.txt" by its own name.
  if (ends_with_desktop(path) || ends_with_desktop(target))
    return OpenerError{OpenerError::Kind::Launcher, subject, {}};

  // Programs and scripts by their first bytes, whatever their name says.
  std::array<char, 4> head{};
  {
    std::ifstream in(target, std::ios::binary);
    if (!in) return OpenerError{OpenerError::Kind::Unsupported, subject, {}};
    // A file shorter than four bytes leaves the rest of `head` zero, which matches none of the
    // signatures; a two-byte file "#!" is still recognised.
    in.read(head.data(), head.size());
  }
  const std::string_view magic(head.data(), head.size());
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF" would
  // read the E as part of the escape.
  if (magic.starts_with("\x7f"
                        "ELF") ||
      magic.starts_with("MZ") || magic.starts_with("#!")) {
    return OpenerError{OpenerError::Kind::Launcher, subject, {}};
  }

  GFile* file = g_file_new_for_path(target.c_str());
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  std::string type;
  if (info) {
    const char* t = g_file_info_get_content_type(info);
    // The string belongs to `info`, so it is copied before the unref below.
    type = t ? t : "";
    g_object_unref(info);
  }
  if (!type.empty()) {
    for (const char* launcher : kLauncherTypes) {
      // Matches subtypes too, so a type derived from a listed one needs no entry of its own.
      if (g_content_type_is_a(type.c_str(), launcher)) return OpenerError{OpenerError::Kind::Launcher, subject, {}};
    }
    // A file marked executable whose type can be run (text included) is a
    // script; a document with stray execute bits (shares mounted with 0755)
    // still opens.
    if ((fs::status(target).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
            fs::perms::none &&
        g_content_type_can_be_executable(type.c_str())) {
      // For example, a plain text file with mode 0755 is refused here, while the same file with
      // 0644 has none of the three bits and opens.
      return OpenerError{OpenerError::Kind::Launcher, subject, {}};
    }
  }
  return std::nullopt;
}

std::expected<void, OpenerError> open_url(std::string_view url) {
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // lower-case, interned
  if (!scheme || std::string_view(scheme) == "file") {
    return std::unexpected(OpenerError{OpenerError::Kind::Unsupported, text, {}});
  }
  return launch_uri(text, text);
}

std::expected<void, OpenerError> open_path(const fs::path& path) {
  if (auto refused = launcher_check(path)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  // launcher_check returns only its verdict, so the path is resolved again here; the application
  // receives the real file rather than a link to it.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::unexpected(OpenerError{OpenerError::Kind::NotFound, path.string(), {}});
  auto uri = file_uri(target);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return launch_uri(*uri, path.string());
}

std::expected<void, OpenerError> reveal_path(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link can still be revealed in its
  // folder.
  if (path.empty() || !fs::exists(fs::symlink_status(path, ec)) || ec) {
    return std::unexpected(OpenerError{OpenerError::Kind::NotFound, path.string(), {}});
  }
  // Made absolute and tidied by text alone, not by fs::canonical: resolving links would select the
  // target in its own folder instead of the link the caller named.
  const fs::path item = fs::absolute(path, ec).lexically_normal();
  auto uri = file_uri(item);
  if (!uri) return std::unexpected(std::move(uri.error()));

  bool shown = false;
  // Errors are not collected, because every failure on the bus leads to the same fallback. The
  // call is synchronous and can hold the calling thread for up to 5000 ms.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // The "^as" in the format below reads a null-terminated array of strings; the "s" after it
    // takes the empty start-up id.
    const gchar* items[] = {uri->c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (shown) return {};

  // No file manager on the bus: its folder, opened like any folder.
  fs::path parent = item.parent_path();
  if (parent.empty()) parent = "/";
  auto folder = file_uri(parent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return launch_uri(*folder, path.string());
}

}  // namespace vq::platform
