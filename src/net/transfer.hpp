// What one exchange's libcurl callbacks share, and the callbacks themselves:
// the reply's head and body as they arrive, the time limits, the size limits
// and the redirects that are not followed. Used by http_send only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace vq::net {

using Clock = std::chrono::steady_clock;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A text that curl handed over and frees.
std::string curl_text(char* text);

// Where a request goes: scheme, host and port (the scheme's own when the
// address names none), lower-case.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(CURLU* u);

// The most a reply's head (its status line and headers, of every reply of the
// exchange) may take; a longer one ends the exchange before its body is read.
// Below the client library's own limit, so that it is this program that says
// what happened.
inline constexpr std::uint64_t kMaxHeadBytes = 256 * 1024;

struct Transfer {
  HttpResponse response;
  std::string url;  // the address the request was sent to
  Origin origin;    // and where it went
  // Why a redirect was not followed, once one was refused.
  std::optional<std::string> redirect_refused;
  Clock::time_point started;
  std::optional<Clock::time_point> headers_done;
  std::chrono::milliseconds header_timeout{};
  std::chrono::milliseconds body_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;
  Clock::time_point last_piece;  // of the body, for the stall limit
  std::uint64_t max_body_bytes = 0;
  std::uint64_t body_bytes = 0;  // of the final reply so far
  std::uint64_t head_bytes = 0;  // of every reply's head so far
  const HttpWatch* watch = nullptr;
  bool head_reported = false;
  bool timed_out = false;
  bool too_large = false;
  bool head_too_large = false;

  // A reply whose body is announced longer than the limit is not read.
  bool announced_too_large() const;

  // A redirect is followed only to the server the request was sent to (the
  // same scheme, host and port); nothing is sent anywhere else.
  std::optional<std::string> redirect_refusal(std::string_view location) const;

  // The final reply's head goes to the watcher once, before its body.
  void report_head();
};

// The callbacks of CURLOPT_HEADERFUNCTION, CURLOPT_WRITEFUNCTION and
// CURLOPT_XFERINFOFUNCTION, each with the exchange's Transfer as its data.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// "16 KiB", "8 MiB", else in bytes.
std::string size_text(std::uint64_t bytes);

}  // namespace vq::net
