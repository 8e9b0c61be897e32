/*
 * Answers requests from a table of Brotli-compressed files held in memory. serve_asset turns a
 * request path into candidate table paths, and lookup finds an entry by binary search and
 * decompresses it. page_policy reads the entry page through the same lookup to hash its inline
 * styles, so the policy follows whatever page the table holds. Nothing is cached: each call does
 * its decompression again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "util/bytes.hpp"
#include "util/text.hpp"

namespace vq::shell {

namespace {

// Returns the whole output or nothing: truncated input ends the loop with a request for more
// input, corrupt data with an error, and in both cases the partial output is discarded.
std::optional<util::Bytes> decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  util::Bytes out;
  std::uint8_t buffer[16384];
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // The output window is reset for each round; the decoder moves next_out, so [buffer, next_out)
    // is exactly what this round produced. The input pointers are kept, as the decoder advances
    // them itself.
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The policy's source for one inline element's text: 'sha256-BASE64'.
std::string hash_source(std::string_view text) { return "'sha256-" + util::base64_encode(util::sha256(text)) + "'"; }

// The texts of the entry page's <style> elements.
std::vector<std::string_view> inline_styles(std::string_view page) {
  // The results are views into `page`, which must outlive them. An element without its closing tag
  // ends the scan.
  std::vector<std::string_view> out;
  for (std::size_t at = 0; (at = page.find("<style", at)) != std::string_view::npos;) {
    const auto open_end = page.find('>', at);
    if (open_end == std::string_view::npos) break;
    const auto close = page.find("</style>", open_end + 1);
    if (close == std::string_view::npos) break;
    // Takes the text exactly as it stands between the tags, white space included, because the
    // browser hashes the same characters; trimming would make the hash miss.
    out.push_back(page.substr(open_end + 1, close - open_end - 1));
    at = close;
  }
  return out;
}

}  // namespace

std::optional<util::Bytes> AssetTable::lookup(std::string_view path) const {
  // The binary search relies on `files` being sorted by path in byte order; in an unsorted table
  // existing entries could be missed.
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return decompress(it->data);
}

std::vector<std::pair<std::string, util::Bytes>> AssetTable::list() const {
  std::vector<std::pair<std::string, util::Bytes>> out;
  for (const auto& f : files) {
    // An entry that does not decompress is left out, so the list can be shorter than the table.
    if (auto bytes = decompress(f.data)) out.emplace_back(std::string(f.path), std::move(*bytes));
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  // The extension is what follows the last dot, in lower case: "/app.JS" gives "js" and
  // text/javascript. A path without a dot gets the generic binary type.
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : util::ascii_lowercase(path.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt" || ext == "md") return "text/plain";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view raw_path) {
  std::string path = util::percent_decode(raw_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html" and "/index.html"
  // in turn. The last makes an unknown path answer with the entry page and status 200, so 404 is
  // returned only when the entry page cannot be had either.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto bytes = table.lookup(candidate)) {
      // The type comes from the file that answered, not from the request: "/docs" served from
      // "/docs.html" is sent as text/html.
      return AssetResponse{200, content_type_for(candidate), std::move(*bytes), candidate};
    }
  }
  return AssetResponse{404, "text/plain", util::Bytes{}, {}};
}

std::string page_policy(const AssetTable& table) {
  std::string styles = "'self'";
  if (const auto entry = table.lookup("/index.html")) {
    // The views point into `entry`, which lives until the end of this block.
    for (const std::string_view text : inline_styles(util::as_text(*entry))) {
      const std::string source = hash_source(text);
      if (!source.empty()) styles += " " + source;
    }
  }
  return "default-src 'none'; script-src 'self'; style-src " + styles +
         "; img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

bool is_own_url(std::string_view url) {
  const std::string prefix = std::string(kOrigin);
  if (!url.starts_with(prefix)) return false;
  const std::string_view rest = url.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace vq::shell
