/*
 * Fetches a manifest or a package with one GET and returns its body, or a Spanish reason as the
 * error. The presence of on_piece is what tells the two apart and picks the time limits. The watch
 * callbacks run during http_send, before the final status check.
 */
#include "updater/fetch.hpp"

#include <charconv>

#include "net/http.hpp"
#include "util/app.hpp"

namespace vq::updater {

namespace {

// Accepts a header that is a whole decimal number: "1024" gives 1024, while "1024x", an empty text
// or a number beyond 64 bits gives no length.
std::optional<std::uint64_t> content_length(const net::HttpResponse& head) {
  const auto text = head.header("content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::string, std::string> fetch_update_resource(const std::string& url, const UpdateFetchOptions& options,
                                                              const UpdateFetchWatch& watch) {
  net::HttpOptions http;
  http.user_agent = std::string(util::kAppName) + "/" + std::string(util::kAppVersion);
  http.ca_file = options.ca_file;
  http.header_timeout = options.timeout;
  if (options.max_bytes != 0) http.max_body_bytes = options.max_bytes;
  if (watch.on_piece) {
    // A package: as long as it keeps arriving.
    http.stall_timeout = options.timeout;
  } else {
    // Without on_piece the whole exchange is bounded, so a server that sends slowly but steadily
    // still ends in a time-out.
    http.body_timeout = options.timeout;
    http.total_timeout = options.timeout;
  }

  // Set by on_head before the body arrives, so the bytes of an error page do not count as download
  // progress.
  bool ok_reply = false;
  net::HttpWatch observe;
  observe.on_head = [&](const net::HttpResponse& head) {
    ok_reply = head.status == 200;
    if (ok_reply && watch.on_started) watch.on_started(content_length(head));
  };
  observe.on_body = [&](std::size_t bytes) {
    if (ok_reply && watch.on_piece) watch.on_piece(bytes);
  };
  net::HttpRequest request;
  request.url = url;
  auto reply = net::http_send(http, request, observe);
  if (!reply) return std::unexpected(reply.error().display());
  if (reply->status != 200) {
    const auto phrase = net::http_reason_phrase(reply->status);
    return std::unexpected("ha respondido " + std::to_string(reply->status) +
                           (phrase ? " " + std::string(*phrase) : std::string()));
  }
  return std::move(reply->body);
}

}  // namespace vq::updater
