// The one HTTP client of the program: blocking HTTPS exchanges on libcurl, one
// client per exchange, TLS verification always on, proxies from the
// environment, redirects followed only to the server the request was sent to.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::net {

struct HttpOptions {
  // Time allowed from the start of the exchange until the reply's status and
  // headers have arrived, and again for reading the body from its start.
  std::chrono::milliseconds header_timeout{120'000};
  std::chrono::milliseconds body_timeout{120'000};
  std::string user_agent;
  // A file of trusted authorities (PEM) that replaces the system's; tests point
  // it at an authority made for the test. Verification is never switched off.
  std::optional<std::string> ca_file;
  // At most this many redirects are followed, each only to the same scheme,
  // host and port as the request's address: a redirect anywhere else ends the
  // exchange (Redirect, naming where it pointed) before anything is sent there,
  // so a request and its body never go to another server.
  long max_redirects = 10;
  // When set, the whole exchange must also end within this time.
  std::optional<std::chrono::milliseconds> total_timeout;
  // When set, the body may take longer than body_timeout as long as bytes keep
  // arriving: the exchange ends only when none came for this long (a download).
  std::optional<std::chrono::milliseconds> stall_timeout;
  // A body longer than this ends the exchange (Transfer, "la respuesta es
  // demasiado grande (el máximo es …)"): at its head when its Content-Length
  // says so, else as soon as more has arrived; 0 sets no limit.
  std::uint64_t max_body_bytes = 0;
};

struct HttpResponse;

// Optional observers of a body while it arrives, called on the calling
// thread: `on_head` once with the final reply's status and headers (body
// still empty) before its first piece, `on_body` with the size of each piece.
struct HttpWatch {
  std::function<void(const HttpResponse& head)> on_head;
  std::function<void(std::size_t bytes)> on_body;
  // When set, takes each piece of the body in place of HttpResponse::body,
  // which then stays empty (a caller that keeps the body its own way). An
  // exception it throws ends the exchange as a failed write.
  std::function<void(std::string_view piece)> on_data;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT" or "DELETE"
  std::string url;             // an absolute https: address
  std::vector<HttpHeader> headers;
  std::string_view body;  // sent as is (not copied); must outlive the call
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in the order received
  std::string body;                 // the whole body (bytes)

  // The value of the first header of this name (ASCII case ignored), without
  // the white space around it.
  std::optional<std::string> header(std::string_view name) const;
};

enum class NetErrorKind {
  InvalidRequest,  // unusable address or header
  Resolve,         // the host name could not be resolved
  Connect,         // no connection (refused, unreachable, proxy)
  Certificate,     // the server's certificate is not trusted
  Tls,             // the secure connection failed otherwise
  Timeout,         // a time limit ran out
  Redirect,        // a redirect that is not followed
  Transfer,        // sending or receiving broke off, or the reply was malformed
  Other,
};

struct NetError {
  NetErrorKind kind = NetErrorKind::Other;
  std::string detail;  // what went wrong, in Spanish, when the kind does not say it all

  // The Spanish description the user sees.
  std::string display() const;
};

// Sends one request with a fresh client and reads the whole reply. Never throws.
std::expected<HttpResponse, NetError> http_send(const HttpOptions& options, const HttpRequest& request,
                                                const HttpWatch& watch = {});

// The standard reason phrase of a status code ("Service Unavailable" for 503),
// or nullopt for a code without one.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace vq::net
