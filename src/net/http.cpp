/*
 * Runs one blocking HTTPS exchange per call. It checks the address, user agent and headers, sets
 * up a fresh libcurl handle, and lends it a Transfer on the stack that the callbacks fill while
 * curl_easy_perform runs. If that call fails, failure_of turns the result code and what the
 * Transfer noted into the error; otherwise the Transfer's response is moved out to the caller. The
 * header list, the request body and the Transfer are lent to libcurl without a copy, so they must
 * stay alive and in place until the perform call returns.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "net/failure.hpp"
#include "net/transfer.hpp"
#include "util/text.hpp"

namespace vq::net {

namespace {

// Threads that arrive during the first call wait until the global set-up has finished, because
// curl_global_init is not thread-safe in every build of libcurl.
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

// Keeps CR and LF out of a value, where they would start a new header line in the request. The
// loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for
// negative numbers below 0x20 and refused.
bool header_text_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Accepts printable ASCII without separators. The colon has to be refused because it would end the
// name early and push the rest into the value.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<NetError> check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return NetError{NetErrorKind::Other, "sin memoria"};
  // Without flags libcurl guesses no scheme, so an address that lacks one already fails here; a
  // plain http address parses and is refused by the comparison below.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return NetError{NetErrorKind::InvalidRequest, "dirección no válida"};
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

}  // namespace

// The first match wins, so later headers of the same name are reachable only through `headers`.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::ascii_eq_ignore_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::expected<HttpResponse, NetError> http_send(const HttpOptions& options, const HttpRequest& request,
                                                const HttpWatch& watch) {
  global_init_once();
  if (auto bad = check_url(request.url)) return std::unexpected(*bad);
  if (!header_text_ok(options.user_agent)) {
    return std::unexpected(
        NetError{NetErrorKind::InvalidRequest, "la cabecera User-Agent tiene un carácter de control"});
  }
  // Declared before `easy`, so that the list is freed after the handle that points at it.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // On failure curl_slist_append leaves the old list untouched, and `headers` still owns and
    // frees it.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();  // the same list, now held as `next`
    // Without the release just above, reset would free the old list, which `next` still points
    // into.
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
    // The address is parsed once more to record its origin, which redirect_refusal later compares
    // with each redirect's target.
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    std::optional<Origin> origin;
    if (u && curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) origin = origin_of(u.get());
    if (!origin) return std::unexpected(NetError{NetErrorKind::InvalidRequest, "dirección no válida"});
    t.origin = std::move(*origin);
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl follows redirects by itself, but on_header sees each Location line first and ends the
  // exchange when the target has another origin.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    // Clears the directory of authorities too; otherwise it would be consulted beside the given
    // file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A backstop: the progress callback enforces the limits. A download that
  // may take as long as bytes keep coming has none.
  if (options.total_timeout) {
    // The extra second lets on_progress stop the exchange first and set timed_out: a total of
    // 30000 ms gives libcurl 31000. With the default limits the other branch gives 120000 + 120000
    // + 1000 = 241000 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()) + 1000L);
  } else if (!options.stall_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((options.header_timeout + options.body_timeout).count()) + 1000L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.header_timeout.count()));
  // libcurl calls the progress function only when this is 0; without it none of the limits in
  // on_progress would be checked.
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
    // PUT and DELETE are set up as a POST as well, so that their body is sent the same way;
    // CURLOPT_CUSTOMREQUEST then replaces just the verb.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is a string_view without a closing NUL and may hold NUL bytes, so libcurl must be
    // told its length instead of measuring it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): curl takes the size set just above
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    return std::unexpected(NetError{NetErrorKind::InvalidRequest, "método no admitido: " + request.method});
  }

  // on_progress measures the header and total limits from this moment, so it has to be set before
  // the perform call.
  t.started = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return std::unexpected(failure_of(rc, c, t, options));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  try {
    // Does nothing if on_body has already reported the head. It comes after the status is stored
    // so that the observer sees the final one, and the try turns an observer's exception into an
    // error result.
    t.report_head();  // a reply without a body
  } catch (...) {
    return std::unexpected(NetError{NetErrorKind::Other, "sin memoria"});
  }
  return std::move(t.response);
}

}  // namespace vq::net
