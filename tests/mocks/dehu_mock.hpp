// A DEHú web service on 127.0.0.1 over HTTPS for tests: it dispatches on the
// path and the SOAPAction across the six operations, checks every request's
// signature with xmlsec1 and its time stamp window, and answers each request
// as the test scripted it for the signing certificate and operation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dehu/config.hpp"
#include "test_pki.hpp"

namespace httplib {
class SSLServer;
}

namespace vq::mocks {

// One request as the mock received and checked it.
struct MockRequest {
  std::string path;
  std::string soap_action;  // the header value, quotation marks included
  std::string content_type;
  std::string user_agent;
  std::string body;
  std::string operation;  // local name of the Body's element; empty when unreadable
  std::string operation_ns;
  std::vector<std::pair<std::string, std::string>> children;  // direct children: local name, text
  std::string token_fingerprint;            // SHA-256 of the BinarySecurityToken, upper-case hexadecimal
  std::string created, expires;             // the Timestamp's texts
  std::vector<std::string> reference_uris;  // of the SignedInfo, in order
  bool signature_valid = false;             // xmlsec1 verified it with the token's certificate
  std::string verify_output;                // what xmlsec1 said
  bool timestamp_valid = false;             // Expires = Created + 300 s and now inside the window
  std::string problem;                      // why the mock refused the request; empty when accepted

  // The text of the first child of this name, or empty.
  std::string child(std::string_view name) const;
};

struct MockReply {
  int status = 200;
  std::string content_type = "text/xml; charset=utf-8";  // empty: no Content-Type header
  std::string body;
  std::chrono::milliseconds delay{0};
  // A header named kCutAfterHeader is not sent: its decimal value is the
  // number of body bytes after which the connection closes (the full length
  // is announced).
  std::vector<std::pair<std::string, std::string>> headers;
  // A hostile reply that is never held in memory: `filler` bytes of an XML
  // comment are streamed at byte `filler_at` of the body, announced in the
  // Content-Length, or sent chunked with no length when `chunked`.
  std::uint64_t filler = 0;
  std::size_t filler_at = 0;
  bool chunked = false;
};
inline constexpr std::string_view kCutAfterHeader = "X-Mock-Cut-After";

// A reply of `operation` whose envelope holds `bytes` of filler (a comment)
// inside its Body.
MockReply reply_huge(std::string_view operation, std::uint64_t bytes, bool chunked);

// Reply texts.
std::string soap_envelope_text(std::string_view body_content);
// <RespuestaX> with codigoRespuesta 000 and the given inner XML.
MockReply reply_ok(std::string_view operation, std::string_view inner = "");
MockReply reply_rejected(std::string_view operation, std::string_view codigo, std::string_view descripcion);
MockReply reply_fault(std::string_view faultcode, std::string_view faultstring, int status = 500);
MockReply reply_http_error(int status, std::string body = "");

struct MultipartPiece {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// A multipart body with this boundary; `eol` is "\r\n" or "\n".
std::string multipart_text(std::string_view boundary, const std::vector<MultipartPiece>& pieces,
                           std::string_view eol = "\r\n");
// A multipart/related reply whose first part is the SOAP XML.
MockReply reply_multipart(std::string_view soap_xml, const std::vector<MultipartPiece>& attachments,
                          std::string_view eol = "\r\n", std::string_view boundary = "uuid:mock-boundary-1");

// One scripted answer: it serves every request that matches all its
// non-empty fields. Rules are tried in their order, before the scripts below.
struct MockRule {
  std::string operation;    // local name of the operation element
  std::string fingerprint;  // of the signing certificate (any case)
  std::string nif;          // the request's nifTitular
  std::string tipo_envio;   // the request's tipoEnvio
  MockReply reply;
  // Direct children of the operation element that must hold these texts.
  std::vector<std::pair<std::string, std::string>> children{};
  // How many requests it serves; 0: every one. `served` counts them.
  int times = 0;
  int served = 0;

  bool matches(const MockRequest& request) const;
};

class DehuMock {
 public:
  using Handler = std::function<std::optional<MockReply>(const MockRequest&)>;

  // Listens on 127.0.0.1 with a free port. `rogue` serves a certificate of the
  // authority the client does not trust. Without `verify` the signature is
  // not checked with xmlsec1 (benchmarks measure the client, not the tool).
  explicit DehuMock(const TestPki& pki, bool rogue = false, bool verify = true);
  ~DehuMock();
  DehuMock(const DehuMock&) = delete;
  DehuMock& operator=(const DehuMock&) = delete;

  // The three address bases a client uses with this mock, and the CA file.
  dehu::DehuConfig config() const;
  std::string base_url() const;

  // Scripted replies, looked up for (operation, fingerprint), then
  // (operation, any), then (any, fingerprint); an empty text means any.
  // Unscripted requests get reply_ok of their operation.
  void script(std::string operation, std::string fingerprint, MockReply reply);
  // A handler asked first; nullopt falls back to the rules and scripts.
  void set_handler(Handler handler);
  // One more handler, asked after those added before it.
  void add_handler(Handler handler);
  // Replaces the rules.
  void set_rules(std::vector<MockRule> rules);

  std::vector<MockRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // The bytes of streamed replies (those with `filler`) handed to the
  // connection so far: how much of a hostile reply the client let in.
  std::uint64_t streamed_bytes() const { return *streamed_; }

 private:
  MockReply answer(MockRequest& request);

  const TestPki& pki_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool verify_ = true;
  std::map<std::pair<std::string, std::string>, MockReply> scripts_;
  std::vector<MockRule> rules_;
  std::vector<Handler> handlers_;
  std::vector<MockRequest> requests_;
  std::shared_ptr<std::atomic<std::uint64_t>> streamed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Checks an envelope as the mock does (for tests that post nothing): parses
// it, verifies its signature with xmlsec1 (unless `verify` is false) and reads
// its parts.
MockRequest inspect_request(std::string_view envelope, bool verify = true);

}  // namespace vq::mocks
