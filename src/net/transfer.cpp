/*
 * Follows an exchange from inside libcurl: on_header parses each head line, on_body stores or
 * forwards the body, and on_progress watches the clock, all on the one Transfer passed as user
 * data. To stop the exchange a callback returns a value libcurl takes as failure; for a limit or a
 * refused redirect it first notes the reason in the Transfer, since libcurl's code alone would not
 * tell. Each status line discards the headers before it, so what remains at the end belongs to the
 * last reply.
 */
#include "net/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include "util/text.hpp"

namespace vq::net {

// Takes over the text: it is copied, then freed here, and the caller must not use the pointer
// again. Null gives an empty string.
std::string curl_text(char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  curl_free(text);
  return out;
}

std::optional<Origin> origin_of(CURLU* u) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  Origin o{util::ascii_lowercase(curl_text(scheme)), {}, {}};
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  o.host = util::ascii_lowercase(curl_text(host));
  // The flag fills in the scheme's usual port, so an https address without a port and one with 443
  // compare equal. A scheme for which libcurl knows no default port fails here and gives nullopt.
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  o.port = curl_text(port);
  return o;
}

namespace {

// The longest part of a redirect's target that an error text quotes.
constexpr std::size_t kRedirectTargetMaxChars = 200;

}  // namespace

bool Transfer::announced_too_large() const {
  // A redirect's own body is not the one the limit is meant for, so its length is not held against
  // it.
  if (max_body_bytes == 0 || (response.status >= 300 && response.status < 400)) return false;
  const auto length = response.header("content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
  // A length too long for a number is longer than any limit.
  if (ec == std::errc::result_out_of_range) return true;
  // The whole value must be digits. With a limit of 1000, "1000" passes and "1001" is too large;
  // "12x" counts as no announcement and leaves the check to on_body.
  return ec == std::errc() && end == length->data() + length->size() && value > max_body_bytes;
}

// Gives the reason for refusing, or nullopt to let libcurl go on. Later hops are also resolved
// against the first address; that suffices, because just scheme, host and port are compared and
// every hop followed so far shares them.
std::optional<std::string> Transfer::redirect_refusal(std::string_view location) const {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "dirección no válida";
  // Resolved against the request's address, as the client would follow it.
  const std::string target(location);
  // Accepting unknown schemes here lets such a target be reported below as not https instead of as
  // an invalid address.
  if (curl_url_set(u.get(), CURLUPART_URL, target.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return "el servidor redirige a una dirección no válida (" +
           util::text_truncate_chars(util::utf8_lossy(target), kRedirectTargetMaxChars) + ")";
  char* full = nullptr;
  const std::string shown = util::text_truncate_chars(
      util::utf8_lossy(curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK ? curl_text(full) : target),
      kRedirectTargetMaxChars);
  const auto to = origin_of(u.get());
  if (to && *to == origin) return std::nullopt;
  // `to` is also empty for a scheme without a known port, hence the same text. An https target on
  // port 8443, after a request to 443, gets the other text.
  if (!to || to->scheme != "https") return "el servidor redirige a una dirección que no es https (" + shown + ")";
  return "el servidor redirige a otro servidor (" + shown + ")";
}

void Transfer::report_head() {
  if (head_reported) return;
  // Set before the call, so an observer that throws is not called a second time.
  head_reported = true;
  if (watch && watch->on_head) watch->on_head(response);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The sum runs across redirects and interim replies, so a chain of small heads can reach the
  // limit too.
  t->head_bytes += n;
  if (t->head_bytes > kMaxHeadBytes) {
    t->head_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim reply or a redirect came before it).
    t->response.headers.clear();
    t->response.status = 0;
    // Puts on_progress back on the header limit, still counted from `started`: all hops share one
    // header_timeout.
    t->headers_done.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // Reads at most three digits: in "HTTP/1.1 200 OK" the space is at 8, so positions 9 to 11
      // give 200.
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->response.status = code;
    }
    return n;
  }
  try {
    if (line.empty()) {
      // An interim 1xx reply does not count as the awaited head, so the header limit keeps
      // running.
      if (t->response.status >= 200) t->headers_done = Clock::now();
      if (t->announced_too_large()) {
        t->too_large = true;
        return 0;  // ends the exchange before any of the body is read
      }
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Checked as it arrives: the client would follow it once the head ends.
    if (t->response.status >= 300 && t->response.status < 400 && util::ascii_eq_ignore_case(name, "location")) {
      if (auto refused = t->redirect_refusal(value)) {
        t->redirect_refused = std::move(refused);
        return 0;
      }
    }
    t->response.headers.push_back({std::string(name), std::string(value)});
  } catch (...) {
    return 0;  // out of memory: the transfer fails with a write error
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->headers_done) t->headers_done = Clock::now();
  t->last_piece = Clock::now();
  // Tested before the piece is kept: with a limit of 1000 and 900 bytes received, a piece of 100
  // is taken and one of 101 ends the exchange.
  if (t->max_body_bytes != 0 && t->body_bytes + n > t->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  try {
    // The observer must have the head before the first piece. Exceptions stop in this function
    // because they must not pass through libcurl's C code.
    t->report_head();
    if (t->watch && t->watch->on_data)
      t->watch->on_data(std::string_view(data, n));
    else
      t->response.body.append(data, n);
    t->body_bytes += n;
    if (t->watch && t->watch->on_body) t->watch->on_body(n);
  } catch (...) {
    return 0;  // out of memory: the transfer fails with a write error
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  bool late = false;
  if (!t->headers_done) {
    late = now - t->started > t->header_timeout;
  } else if (t->stall_timeout) {
    // Until the first piece arrives last_piece is still the clock's epoch, so the wait counts from
    // the end of the head.
    late = now - std::max(*t->headers_done, t->last_piece) > *t->stall_timeout;
  } else {
    late = now - *t->headers_done > t->body_timeout;
  }
  if (t->total_timeout && now - t->started > *t->total_timeout) late = true;
  if (late) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  // Only exact multiples are shortened: 1536 stays "1536 bytes". Zero divides evenly too and is
  // excluded to give "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace vq::net
