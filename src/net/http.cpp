#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace vq::net {

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A text that curl handed over and frees.
std::string curl_text(char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  curl_free(text);
  return out;
}

// Where a request goes: scheme, host and port (the scheme's own when the
// address names none), lower-case.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(CURLU* u) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  Origin o{util::ascii_lowercase(curl_text(scheme)), {}, {}};
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  o.host = util::ascii_lowercase(curl_text(host));
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  o.port = curl_text(port);
  return o;
}

// The longest part of a redirect's target that an error text quotes.
constexpr std::size_t kRedirectTargetMaxChars = 200;

// What the callbacks of one transfer share.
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
  const HttpWatch* watch = nullptr;
  bool head_reported = false;
  bool timed_out = false;
  bool too_large = false;

  // A reply whose body is announced longer than the limit is not read.
  bool announced_too_large() const {
    if (max_body_bytes == 0 || (response.status >= 300 && response.status < 400)) return false;
    const auto length = response.header("content-length");
    if (!length) return false;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // A length too long for a number is longer than any limit.
    if (ec == std::errc::result_out_of_range) return true;
    return ec == std::errc() && end == length->data() + length->size() && value > max_body_bytes;
  }

  // A redirect is followed only to the server the request was sent to (the
  // same scheme, host and port); nothing is sent anywhere else.
  std::optional<std::string> redirect_refusal(std::string_view location) const {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "dirección no válida";
    // Resolved against the request's address, as the client would follow it.
    const std::string target(location);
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
    if (!to || to->scheme != "https") return "el servidor redirige a una dirección que no es https (" + shown + ")";
    return "el servidor redirige a otro servidor (" + shown + ")";
  }

  // The final reply's head goes to the watcher once, before its body.
  void report_head() {
    if (head_reported) return;
    head_reported = true;
    if (watch && watch->on_head) watch->on_head(response);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim reply or a redirect came before it).
    t->response.headers.clear();
    t->response.status = 0;
    t->headers_done.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->response.status = code;
    }
    return n;
  }
  try {
    if (line.empty()) {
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
  if (t->max_body_bytes != 0 && t->body_bytes + n > t->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  try {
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

bool header_text_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

NetError error_of(CURLcode code, const char* buffer) {
  std::string detail = buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  NetErrorKind kind = NetErrorKind::Other;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = NetErrorKind::InvalidRequest;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = NetErrorKind::Resolve;
      break;
    case CURLE_COULDNT_CONNECT:
      kind = NetErrorKind::Connect;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      kind = NetErrorKind::Certificate;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = NetErrorKind::Tls;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = NetErrorKind::Timeout;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      return {NetErrorKind::Redirect, "el servidor redirige demasiadas veces"};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
      kind = NetErrorKind::Transfer;
      break;
    default:
      break;
  }
  return {kind, std::move(detail)};
}

std::optional<NetError> check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return NetError{NetErrorKind::Other, "sin memoria"};
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return NetError{NetErrorKind::InvalidRequest, "dirección no válida (" + std::string(curl_url_strerror(rc)) + ")"};
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return NetError{NetErrorKind::InvalidRequest, "dirección sin esquema"};
  }
  const std::string s(scheme);
  curl_free(scheme);
  if (s != "https") return NetError{NetErrorKind::InvalidRequest, "solo se admiten direcciones https: " + s};
  return std::nullopt;
}

// "16 KiB", "8 MiB", else in bytes.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::ascii_eq_ignore_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string NetError::display() const {
  auto with = [this](std::string_view text) {
    return detail.empty() ? std::string(text) : std::string(text) + ": " + detail;
  };
  switch (kind) {
    case NetErrorKind::InvalidRequest:
      return with("petición no válida");
    case NetErrorKind::Resolve:
      return with("no se ha encontrado el servidor");
    case NetErrorKind::Connect:
      return with("no se ha podido establecer la conexión");
    case NetErrorKind::Certificate:
      return with("el certificado del servidor no es de confianza");
    case NetErrorKind::Tls:
      return with("la conexión segura (TLS) ha fallado");
    case NetErrorKind::Timeout:
      return with("se ha agotado el tiempo de espera");
    case NetErrorKind::Redirect:
      return with("redirección rechazada");
    case NetErrorKind::Transfer:
      return with("se ha interrumpido la comunicación");
    case NetErrorKind::Other:
      break;
  }
  return with("error de comunicación");
}

std::expected<HttpResponse, NetError> http_send(const HttpOptions& options, const HttpRequest& request,
                                                const HttpWatch& watch) {
  global_init_once();
  if (auto bad = check_url(request.url)) return std::unexpected(*bad);
  if (!header_text_ok(options.user_agent)) {
    return std::unexpected(
        NetError{NetErrorKind::InvalidRequest, "la cabecera User-Agent tiene un carácter de control"});
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();  // the same list, now held as `next`
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers) {
    if (!header_name_ok(h.name)) {
      return std::unexpected(NetError{NetErrorKind::InvalidRequest, "nombre de cabecera no válido"});
    }
    if (!header_text_ok(h.value)) {
      return std::unexpected(
          NetError{NetErrorKind::InvalidRequest, "la cabecera " + h.name + " tiene un carácter de control"});
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::unexpected(NetError{NetErrorKind::Other, "sin memoria"});
    }
  }
  // No "Expect: 100-continue" pause before the body.
  if (!add_header("Expect:")) return std::unexpected(NetError{NetErrorKind::Other, "sin memoria"});

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(NetError{NetErrorKind::Other, "no se ha podido crear el cliente HTTP"});
  CURL* c = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.header_timeout = options.header_timeout;
  t.body_timeout = options.body_timeout;
  t.total_timeout = options.total_timeout;
  t.stall_timeout = options.stall_timeout;
  t.max_body_bytes = options.max_body_bytes;
  t.watch = &watch;
  t.url = request.url;
  {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    std::optional<Origin> origin;
    if (u && curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) origin = origin_of(u.get());
    if (!origin) return std::unexpected(NetError{NetErrorKind::InvalidRequest, "dirección no válida"});
    t.origin = std::move(*origin);
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A backstop: the progress callback enforces the limits. A download that
  // may take as long as bytes keep coming has none.
  if (options.total_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()) + 1000L);
  } else if (!options.stall_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((options.header_timeout + options.body_timeout).count()) + 1000L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.header_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "DELETE") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): curl takes the size set just above
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    return std::unexpected(NetError{NetErrorKind::InvalidRequest, "método no admitido: " + request.method});
  }

  t.started = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (t.timed_out || rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(NetError{NetErrorKind::Timeout, ""});
    if (t.redirect_refused) return std::unexpected(NetError{NetErrorKind::Redirect, std::move(*t.redirect_refused)});
    if (t.too_large) {
      return std::unexpected(NetError{NetErrorKind::Transfer, "la respuesta es demasiado grande (el máximo es " +
                                                                  size_text(options.max_body_bytes) + ")"});
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
      char* target = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
      std::string detail = "el servidor redirige a una dirección que no es https";
      if (target != nullptr) detail += " (" + util::utf8_lossy(target) + ")";
      return std::unexpected(NetError{NetErrorKind::Redirect, std::move(detail)});
    }
    return std::unexpected(error_of(rc, error_buffer));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  try {
    t.report_head();  // a reply without a body
  } catch (...) {
    return std::unexpected(NetError{NetErrorKind::Other, "sin memoria"});
  }
  return std::move(t.response);
}

std::optional<std::string_view> http_reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

}  // namespace vq::net
