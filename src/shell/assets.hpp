// The embedded user-interface files: the UI build output, each file stored
// Brotli-compressed in a table generated at build time, and the rules by which
// the custom scheme answers the web view's requests from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace vq::shell {

struct EmbeddedFile {
  std::string_view path;               // "/index.html", compared byte for byte
  std::span<const std::uint8_t> data;  // Brotli-compressed
};

// Entries sorted by path (the generator writes them so).
struct AssetTable {
  std::span<const EmbeddedFile> files;

  // The file's plain bytes, decompressed anew on every call; nullopt when no
  // entry has exactly this path.
  std::optional<util::Bytes> lookup(std::string_view path) const;
  std::vector<std::pair<std::string, util::Bytes>> list() const;
};

// The table compiled into the program (generated from the UI build).
const AssetTable& embedded_ui();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  util::Bytes body;
  std::string served_path;  // the file that answered, e.g. "/index.html"
};

// The scheme and host of the program's own pages.
inline constexpr std::string_view kScheme = "velmoranquist";
inline constexpr std::string_view kOrigin = "velmoranquist://localhost";

// Answers a request path (the address's path, still percent-escaped): decode,
// drop one trailing "/" and the leading "/", "" -> "index.html"; then try the
// path, path + ".html", path + "/index.html", "index.html".
AssetResponse serve_asset(const AssetTable& table, std::string_view raw_path);

std::string content_type_for(std::string_view path);

// True when the address is one of the program's own pages.
bool is_own_url(std::string_view url);

// The content-security policy sent with every file of the table, in the
// window (the scheme's origin) and by the test harness (its own origin): the
// pages' own origin ('self') alone for scripts, style sheets, fonts and
// connections; images from it and data: (the style sheets' drawn icons);
// for styles also the one style sheet the UI build writes into the entry
// page so that it paints without a request, named by its SHA-256 hash; no
// inline script, no eval, no plugins, no frames, no forms, no <base>.
// Scripts the shell itself puts into the page (the bridge, the test hooks)
// are the browser's own and not subject to it.
inline constexpr std::string_view kPolicyHeader = "Content-Security-Policy";
std::string page_policy(const AssetTable& table);

}  // namespace vq::shell
