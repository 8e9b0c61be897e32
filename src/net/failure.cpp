/*
 * Turns the end of a failed HTTP exchange into an error kind and a Spanish detail for the user.
 * failure_of looks first at what the transfer recorded about itself, then at codes whose meaning
 * depends on how far the exchange got, and leaves the rest to a table from result code to kind and
 * text. The order of its checks matters, since one code can stand for several causes.
 * NetError::display later joins the kind's own sentence with the detail.
 */
#include "net/failure.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "util/text.hpp"

namespace vq::net {

namespace {

// One row of the table below. The kind selects the opening sentence in display, so the text must
// read well after that sentence and a colon.
struct CodeText {
  CURLcode code;
  NetErrorKind kind;
  std::string_view text;  // the detail after the kind's own text; may be empty
};

// Every result code an exchange can end with that says more than the kind of
// failure; any other falls to "error de comunicación" with its number.
constexpr std::array kCodeTexts = {
    CodeText{CURLE_UNSUPPORTED_PROTOCOL, NetErrorKind::InvalidRequest, "solo se admiten direcciones https"},
    CodeText{CURLE_URL_MALFORMAT, NetErrorKind::InvalidRequest, "dirección no válida"},
    CodeText{CURLE_COULDNT_RESOLVE_PROXY, NetErrorKind::Resolve, "no se ha encontrado el servidor proxy"},
    CodeText{CURLE_COULDNT_RESOLVE_HOST, NetErrorKind::Resolve, ""},
    CodeText{CURLE_COULDNT_CONNECT, NetErrorKind::Connect, "el servidor no acepta conexiones"},
    CodeText{CURLE_PROXY, NetErrorKind::Connect, "el servidor proxy ha rechazado la conexión"},
    CodeText{CURLE_PEER_FAILED_VERIFICATION, NetErrorKind::Certificate,
             "no lo ha emitido una autoridad de confianza o no es de este servidor"},
    CodeText{CURLE_SSL_CACERT_BADFILE, NetErrorKind::Certificate,
             "no se ha podido leer el fichero de autoridades de confianza"},
    CodeText{CURLE_SSL_ISSUER_ERROR, NetErrorKind::Certificate, "su emisor no es el esperado"},
    CodeText{CURLE_SSL_CONNECT_ERROR, NetErrorKind::Tls, "no se ha podido negociar con el servidor"},
    CodeText{CURLE_SSL_ENGINE_NOTFOUND, NetErrorKind::Tls, "el motor criptográfico no está disponible"},
    CodeText{CURLE_SSL_CERTPROBLEM, NetErrorKind::Tls, "el certificado de cliente no se puede usar"},
    CodeText{CURLE_SSL_CIPHER, NetErrorKind::Tls, "no hay un cifrado común con el servidor"},
    CodeText{CURLE_USE_SSL_FAILED, NetErrorKind::Tls, "el servidor no admite conexiones seguras"},
    CodeText{CURLE_SSL_SHUTDOWN_FAILED, NetErrorKind::Tls, "no se ha podido cerrar la conexión segura"},
    CodeText{CURLE_SSL_CRL_BADFILE, NetErrorKind::Tls, "no se ha podido leer la lista de revocación"},
    CodeText{CURLE_SSL_PINNEDPUBKEYNOTMATCH, NetErrorKind::Tls, "la clave del servidor no es la esperada"},
    CodeText{CURLE_SSL_INVALIDCERTSTATUS, NetErrorKind::Tls, "el estado del certificado del servidor no es válido"},
    CodeText{CURLE_OPERATION_TIMEDOUT, NetErrorKind::Timeout, ""},
    CodeText{CURLE_TOO_MANY_REDIRECTS, NetErrorKind::Redirect, "el servidor redirige demasiadas veces"},
    CodeText{CURLE_SEND_ERROR, NetErrorKind::Transfer, "no se ha podido enviar la petición"},
    CodeText{CURLE_RECV_ERROR, NetErrorKind::Transfer, "no se ha podido recibir la respuesta"},
    CodeText{CURLE_GOT_NOTHING, NetErrorKind::Transfer, "el servidor ha cerrado la conexión sin responder"},
    CodeText{CURLE_PARTIAL_FILE, NetErrorKind::Transfer,
             "la respuesta del servidor ha llegado incompleta: cerró la conexión antes de terminarla"},
    CodeText{CURLE_WEIRD_SERVER_REPLY, NetErrorKind::Transfer, "la respuesta del servidor no es HTTP válido"},
    CodeText{CURLE_HTTP2, NetErrorKind::Transfer, "error del protocolo HTTP/2"},
    CodeText{CURLE_HTTP2_STREAM, NetErrorKind::Transfer, "error del protocolo HTTP/2"},
    CodeText{CURLE_BAD_CONTENT_ENCODING, NetErrorKind::Transfer, "la compresión de la respuesta no es válida"},
    CodeText{CURLE_WRITE_ERROR, NetErrorKind::Transfer, "no se ha podido guardar la respuesta"},
    CodeText{CURLE_READ_ERROR, NetErrorKind::Transfer, "no se ha podido leer la petición"},
    CodeText{CURLE_OUT_OF_MEMORY, NetErrorKind::Other, "sin memoria"},
};

// The Content-Length of the reply as a number, or none when the header is absent, empty, too large
// for 64 bits or not made of digits alone.
std::optional<std::uint64_t> announced_length(const HttpResponse& response) {
  const auto length = response.header("content-length");
  if (!length) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
  // from_chars stops at the first character that is not a digit and still reports success, so the
  // end is checked too: "12, 12" would otherwise pass as 12.
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return value;
}

}  // namespace

// An empty detail leaves the kind's sentence alone, without a dangling colon. A timeout with no
// detail reads "se ha agotado el tiempo de espera".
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
      // Leaves the switch for the general sentence at the end.
      break;
  }
  return with("error de comunicación");
}

NetError failure_of_code(CURLcode code) {
  for (const auto& entry : kCodeTexts) {
    if (entry.code == code) return {entry.kind, std::string(entry.text)};
  }
  // A code without a row keeps its number: 10 is shown as "error de comunicación: código 10 del
  // cliente HTTP".
  return {NetErrorKind::Other, "código " + std::to_string(static_cast<int>(code)) + " del cliente HTTP"};
}

// Needs the handle as the exchange left it, because the status, redirect address and request size
// are still read from it, and the options that the exchange ran with, because their limit is
// quoted.
NetError failure_of(CURLcode code, CURL* c, const Transfer& t, const HttpOptions& options) {
  // What the transfer recorded goes before the code. With too_large set, for instance,
  // CURLE_WRITE_ERROR is told as a reply over the limit and not as one that could not be stored.
  if (t.timed_out || code == CURLE_OPERATION_TIMEDOUT) return {NetErrorKind::Timeout, ""};
  if (t.redirect_refused) return {NetErrorKind::Redirect, *t.redirect_refused};
  if (t.too_large) {
    return {NetErrorKind::Transfer,
            "la respuesta es demasiado grande (el máximo es " + size_text(options.max_body_bytes) + ")"};
  }
  // The limit on the head is a constant, unlike the body's, which comes with the options.
  if (t.head_too_large) {
    return {NetErrorKind::Transfer,
            "la cabecera de la respuesta es demasiado grande (el máximo es " + size_text(kMaxHeadBytes) + ")"};
  }
  // libcurl writes this value through a pointer to long, so the type must stay long. It remains 0
  // when no reply arrived.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The same code also means that the requested address itself had a refused scheme. A 3xx status
  // tells the two apart: after a 302 the redirect is to blame, while with status 0 the table calls
  // the request invalid.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
    char* target = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
    std::string detail = "el servidor redirige a una dirección que no es https";
    // The text belongs to the handle and is not freed here. It derives from what the server sent,
    // so it may not be valid UTF-8 and is converted before it is shown; without an address the
    // sentence stands alone.
    if (target != nullptr) detail += " (" + util::utf8_lossy(target) + ")";
    return {NetErrorKind::Redirect, std::move(detail)};
  }
  long sent = 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
  // A request went out but the reply's head never ended. Only then do the two codes below speak of
  // the reply; otherwise they keep their table meaning, lack of memory or an address that is not
  // https.
  if (sent > 0 && !t.headers_done) {
    // The client refuses to hold a single line of a reply's head longer than
    // its own bound, and says so as a failed allocation.
    if (code == CURLE_OUT_OF_MEMORY)
      return {NetErrorKind::Transfer, "una línea de la cabecera de la respuesta es demasiado larga"};
    // A reply without an HTTP status line is refused as an old protocol.
    if (code == CURLE_UNSUPPORTED_PROTOCOL)
      return {NetErrorKind::Transfer, "la respuesta del servidor no es HTTP válido"};
  }
  if (code == CURLE_PARTIAL_FILE) {
    // With 1000 bytes announced and 400 received, the text says "faltan 600 de 1000 bytes". The
    // comparison also keeps the unsigned subtraction from wrapping round. Without a usable length,
    // the table's general text for an incomplete reply is used.
    if (const auto length = announced_length(t.response); length && *length > t.body_bytes) {
      return {NetErrorKind::Transfer, "la respuesta del servidor ha llegado incompleta: faltan " +
                                          std::to_string(*length - t.body_bytes) + " de " + std::to_string(*length) +
                                          " bytes"};
    }
  }
  // An unresolved proxy already has a detail from the table, so the host is filled in below only
  // when the server's own name was not found.
  NetError error = failure_of_code(code);
  // The server it could not reach, named as the address did.
  if (error.kind == NetErrorKind::Resolve && error.detail.empty()) error.detail = t.origin.host;
  // The table's Connect rows all have a text, so the address follows it in brackets, as in "el
  // servidor no acepta conexiones (host:443)".
  if (error.kind == NetErrorKind::Connect) error.detail += " (" + t.origin.host + ":" + t.origin.port + ")";
  return error;
}

}  // namespace vq::net
