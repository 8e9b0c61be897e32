// The HTTP client against a TLS server on loopback that answers with a
// scripted stream of bytes (what no well-behaved server library sends: a head
// too long, a body cut short, a reply that is not HTTP), and what the user is
// told of each failure: in Spanish, naming what went wrong.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "net/http.hpp"
#include "test_pki.hpp"

namespace vq::net {
namespace {

// One connection on 127.0.0.1: the TLS handshake, the request's head read,
// then `reply` writes what it likes and the connection is closed cleanly.
class ScriptedServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept. The thread starts last because serve uses the context and the
  // listener.
  ScriptedServer(const std::string& cert, const std::string& key, std::function<void(SSL*)> reply)
      : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one; getsockname then reads it back
    // for url().
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener wakes an accept that is still waiting, so join can return even if
  // no client ever connected. The context is freed after the join because serve may still be using
  // it.
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/servicio"; }

 private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // The handshake fails when the client rejects the certificate; the reply is then skipped and
    // the connection is just released.
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      // The head may arrive split over several reads, so it is accumulated until the blank line
      // that ends it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      reply_(ssl);
      // This sends the TLS closing notice, so the client sees an orderly end and the fault under
      // test is in the HTTP bytes, not in the TLS stream.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  std::function<void(SSL*)> reply_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends at most 65,536 bytes per call and advances by what was written. A failed write ends it
// quietly, since a client that has met an oversized head may hang up before the rest is sent.
void send_text(SSL* ssl, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const int n = SSL_write(ssl, text.data() + at, static_cast<int>(std::min<std::size_t>(text.size() - at, 1 << 16)));
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Turns either outcome into text. An unexpected success becomes, for example, "respuesta 200",
// which matches no expected message and shows up clearly in the failed comparison. The timeouts
// limit how long a stalled exchange can hold up the test.
std::string failure_text(const std::string& url, const std::string& ca_file) {
  HttpOptions options;
  options.ca_file = ca_file;
  options.header_timeout = std::chrono::seconds(20);
  options.body_timeout = std::chrono::seconds(20);
  HttpRequest request;
  request.url = url;
  const auto reply = http_send(options, request);
  if (reply) return "respuesta " + std::to_string(reply->status);
  return reply.error().display();
}

TEST(HttpFailures, EachIsToldInSpanishNamingWhatWentWrong) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  const auto& pki = mocks::test_pki();
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  // 330 values of 1,000 characters exceed 330,000 bytes, past the 262,144 of the 256 KiB limit,
  // while each line stays near 1 KB. That way the bound on the whole head is hit, not the one on a
  // single line.
  for (int i = 0; i < 330; ++i)
    many_headers += "X-Relleno-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  many_headers += "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* what;
    std::string reply;
    std::string text;
  };
  const Case cases[] = {
      {"a head of many headers past its bound", many_headers,
       "se ha interrumpido la comunicación: la cabecera de la respuesta es demasiado grande (el máximo es 256 KiB)"},
      {"a status line of 1 MiB", "HTTP/1.1 200 " + std::string(1 << 20, 'x') + "\r\n\r\n",
       "se ha interrumpido la comunicación: una línea de la cabecera de la respuesta es demasiado larga"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'b'),
       "se ha interrumpido la comunicación: la respuesta del servidor ha llegado incompleta: faltan 1000 de 2000 "
       "bytes"},
      {"no reply at all", "", "se ha interrumpido la comunicación: el servidor ha cerrado la conexión sin responder"},
      {"a reply that is not HTTP", "hola, ¿qué tal?\r\n\r\n",
       "se ha interrumpido la comunicación: la respuesta del servidor no es HTTP válido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server accepts one connection, so each case needs a new one. It is destroyed, and its
    // thread joined, before the loop moves on, which keeps the captured case alive for the
    // callback.
    ScriptedServer server(pki.server_cert.string(), pki.server_key.string(),
                          [&](SSL* ssl) { send_text(ssl, c.reply); });
    EXPECT_EQ(failure_text(server.url(), pki.ca_file.string()), c.text);
  }
}

TEST(HttpFailures, AnUntrustedServerAndARefusedConnection) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  const auto& pki = mocks::test_pki();
  {
    // The reply does nothing because the client is expected to give up during certificate
    // verification, before HTTP begins.
    ScriptedServer rogue(pki.rogue_cert.string(), pki.rogue_key.string(), [](SSL*) {});
    EXPECT_EQ(failure_text(rogue.url(), pki.ca_file.string()),
              "el certificado del servidor no es de confianza: no lo ha emitido una autoridad de confianza o no es "
              "de este servidor");
  }
  // A port that was just free: nobody listens on it.
  int port = 0;
  {
    // No client connects to this server; it exists to obtain a port number. Leaving the block
    // closes its listener, so the later connection is refused.
    ScriptedServer gone(pki.server_cert.string(), pki.server_key.string(), [](SSL*) {});
    port = std::stoi(gone.url().substr(std::string("https://127.0.0.1:").size()));
  }
  EXPECT_EQ(failure_text("https://127.0.0.1:" + std::to_string(port) + "/servicio", pki.ca_file.string()),
            "no se ha podido establecer la conexión: el servidor no acepta conexiones (127.0.0.1:" +
                std::to_string(port) + ")");
}

}  // namespace
}  // namespace vq::net
