/*
 * Runs an HTTPS server on the loopback address that plays the SOAP notification service for tests.
 * Each POST is parsed and checked by inspect_request, then given to answer(), which refuses a
 * malformed request or picks a reply from the handlers, the rules, the scripts or a default
 * success, in that order. The request is recorded before its reply goes out, whole, delayed, cut
 * short or streamed with filler. The free reply_ functions build the replies that tests hand to
 * those three sources. Server threads and the test thread share the queues and tables under
 * mutex_, which also guards the stop flag.
 */
#include "dehu_mock.hpp"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>

#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace vq::mocks {

namespace {

// config() hands this base and kNsBase to the client, and answer() compares requests against the
// same constants, so both sides change together.
constexpr std::string_view kSoapActionBase = "https://acciones.prueba.test";
constexpr std::string_view kNsBase = "http://servicio.prueba.test";
constexpr std::string_view kNsEnv = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kNsWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// answer() holds a request to all three fields: name also ends the expected SOAPAction, and
// ns_leaf ends the namespace of the operation element.
struct MockOperation {
  const char* name;
  const char* path;
  const char* ns_leaf;
};
// The service's operations as its documentation lists them.
constexpr MockOperation kOperations[] = {
    {"Localiza", "/ws/v2/lema", "localiza"},
    {"LocalizaRealizadas", "/ws/v1/realizadas", "localizaRealizadas"},
    {"PeticionAcceso", "/ws/v2/lema", "peticionAcceso"},
    {"ConsultaAnexos", "/ws/v2/lema", "consultaAnexos"},
    {"ConsultaAcusePdf", "/ws/v2/lema", "consultaAcusePdf"},
    {"ConsultaRealizadas", "/ws/v1/realizadas", "consultaRealizadas"},
};

// Drops the namespace prefix, so "ns2:Body" gives "Body" and a name without a colon comes back
// whole. The view points into the argument's storage.
std::string_view local(const char* name) {
  std::string_view n(name);
  const auto c = n.rfind(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

// Searches the descendants of a node, not the node itself, and returns the first element in
// document order whatever its prefix. No match, or an empty starting node, gives an empty node,
// which later pugixml calls accept.
pugi::xml_node find(pugi::xml_node from, std::string_view name) {
  return from.find_node([name](pugi::xml_node n) { return n.type() == pugi::node_element && local(n.name()) == name; });
}

std::string attr(pugi::xml_node n, std::string_view name) {
  for (auto a : n.attributes()) {
    if (local(a.name()) == name) return a.value();
  }
  return {};
}

// Takes exactly the 20 characters of a form such as "2025-06-15T12:00:00Z"; fractions of a second
// or a numeric zone give nullopt.
std::optional<std::int64_t> parse_utc(std::string_view s) {
  std::tm tm{};
  if (s.size() != 20 || s.back() != 'Z') return std::nullopt;
  if (std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  // The tm structure counts years from 1900 and months from 0; timegm then reads the fields as
  // UTC, so the machine's time zone has no effect.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string pem_of(std::span<const std::uint8_t> der) {
  const std::string b64 = util::base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters: 132 characters of base64 become lines of 64, 64 and 4.
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace

// The first child with the name wins. A missing child and an empty one both give an empty string,
// so callers cannot tell them apart.
std::string MockRequest::child(std::string_view name) const {
  for (const auto& [n, v] : children) {
    if (n == name) return v;
  }
  return {};
}

// Fills the request field by field and leaves the first failure found in problem. Unreadable XML
// or a missing token returns at once, with the later fields unset; after that point every field is
// filled even when a check fails, so a test can still inspect them.
MockRequest inspect_request(std::string_view envelope, bool verify) {
  MockRequest r;
  r.body = std::string(envelope);
  pugi::xml_document doc;
  // Character references stay as written (no line-end normalisation).
  if (!doc.load_buffer(envelope.data(), envelope.size(), pugi::parse_default & ~pugi::parse_eol)) {
    r.problem = "XML no válido";
    return r;
  }
  const pugi::xml_node body = find(doc, "Body");
  const pugi::xml_node op = body ? body.first_child() : pugi::xml_node();
  if (op && op.type() == pugi::node_element) {
    r.operation = std::string(local(op.name()));
    for (auto a : op.attributes()) {
      // Both a default and a prefixed declaration match, and the last one stands. The namespace
      // must be declared on the operation element itself: one inherited from an ancestor is not
      // seen here.
      if (std::string_view(a.name()).starts_with("xmlns")) r.operation_ns = a.value();
    }
    for (auto c : op.children()) {
      if (c.type() == pugi::node_element) r.children.emplace_back(std::string(local(c.name())), c.text().get());
    }
  }
  const pugi::xml_node token = find(doc, "BinarySecurityToken");
  const auto der = util::base64_decode(token.text().get());
  if (!token || !der) {
    r.problem = "sin BinarySecurityToken";
    return r;
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der->data(), der->size(), md);
  // Upper-case hex is the form that MockRule::matches and script() convert their own fingerprints
  // to before comparing.
  r.token_fingerprint = util::hex_upper(std::span<const std::uint8_t>(md, sizeof md));

  const pugi::xml_node signed_info = find(doc, "SignedInfo");
  for (auto ref : signed_info.children()) {
    if (ref.type() == pugi::node_element && local(ref.name()) == "Reference")
      r.reference_uris.push_back(attr(ref, "URI"));
  }
  const pugi::xml_node ts = find(doc, "Timestamp");
  r.created = find(ts, "Created").text().get();
  r.expires = find(ts, "Expires").text().get();
  const auto created = parse_utc(r.created), expires = parse_utc(r.expires);
  const std::int64_t now = std::time(nullptr);
  // The lifetime must be exactly 300 seconds, and the creation time may lie up to 60 seconds ahead
  // of this clock. A stamp from 12:00:00 to 12:05:00 is accepted from 11:59:00 to 12:05:00, both
  // included.
  r.timestamp_valid = created && expires && *expires - *created == 300 && now >= *created - 60 && now <= *expires;

  // The token reference and the two signed parts.
  const pugi::xml_node token_ref = find(find(doc, "SecurityTokenReference"), "Reference");
  // The order is fixed: the body's reference first, the timestamp's second. Empty Ids are refused
  // explicitly, because a reference of "#" would otherwise equal "#" plus a missing Id.
  const bool refs_ok = r.reference_uris.size() == 2 && r.reference_uris[0] == "#" + attr(body, "Id") &&
                       r.reference_uris[1] == "#" + attr(ts, "Id") && !attr(body, "Id").empty() &&
                       !attr(ts, "Id").empty() && attr(token_ref, "URI") == "#" + attr(token, "Id");

  if (!verify) {
    // Skipping xmlsec1 waives the signature check alone; the references, the timestamp and the
    // operation can still set problem below.
    r.signature_valid = true;
    r.verify_output = "sin comprobar";
  } else {
    test::TempDir dir;
    test::write_file(dir / "request.xml", r.body);
    test::write_file(dir / "token.pem", pem_of(*der));
    // The key comes from the certificate inside the request. Each --id-attr option declares Id as
    // an identifier on that element; without them xmlsec1 could not resolve the "#..." references
    // to the body and the timestamp.
    const auto v = test::run_command({"xmlsec1", "--verify", "--pubkey-cert-pem", (dir / "token.pem").string(),
                                      "--id-attr:Id", std::string(kNsEnv) + ":Body", "--id-attr:Id",
                                      std::string(kNsWsu) + ":Timestamp", (dir / "request.xml").string()});
    r.verify_output = v.out + v.err;
    r.signature_valid = v.exit_code == 0;
  }

  if (!r.signature_valid)
    r.problem = "firma no válida";
  else if (!refs_ok)
    r.problem = "referencias de la firma no válidas";
  else if (!r.timestamp_valid)
    r.problem = "marca de tiempo caducada o no válida";
  else if (r.operation.empty())
    r.problem = "sin operación";
  return r;
}

// The content is inserted as it stands, without escaping, so callers pass well-formed XML.
std::string soap_envelope_text(std::string_view body_content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Header/>"
         "<soapenv:Body>" +
         std::string(body_content) + "</soapenv:Body></soapenv:Envelope>";
}

// The inner XML may use the ns2 prefix, which the enclosing response element declares.
MockReply reply_ok(std::string_view operation, std::string_view inner) {
  MockReply r;
  r.body = soap_envelope_text("<ns2:Respuesta" + std::string(operation) + " xmlns:ns2=\"" + std::string(kNsBase) +
                              "/punto-unico-notificaciones/respuesta\"><ns2:codigoRespuesta>000</ns2:codigoRespuesta>"
                              "<ns2:descripcionRespuesta>Correcto</ns2:descripcionRespuesta>" +
                              std::string(inner) + "</ns2:Respuesta" + std::string(operation) + ">");
  return r;
}

// Differs from reply_ok in the code and description alone: the HTTP status keeps its default, so a
// client has to read codigoRespuesta to notice the rejection.
MockReply reply_rejected(std::string_view operation, std::string_view codigo, std::string_view descripcion) {
  MockReply r;
  r.body = soap_envelope_text("<ns2:Respuesta" + std::string(operation) + " xmlns:ns2=\"" + std::string(kNsBase) +
                              "/punto-unico-notificaciones/respuesta\"><ns2:codigoRespuesta>" + std::string(codigo) +
                              "</ns2:codigoRespuesta><ns2:descripcionRespuesta>" + std::string(descripcion) +
                              "</ns2:descripcionRespuesta></ns2:Respuesta" + std::string(operation) + ">");
  return r;
}

// An empty code or text leaves its element out altogether, which lets a test send an incomplete
// fault.
MockReply reply_fault(std::string_view faultcode, std::string_view faultstring, int status) {
  MockReply r;
  r.status = status;
  std::string inner = "<soapenv:Fault>";
  if (!faultcode.empty()) inner += "<faultcode>" + std::string(faultcode) + "</faultcode>";
  if (!faultstring.empty()) inner += "<faultstring>" + std::string(faultstring) + "</faultstring>";
  r.body = soap_envelope_text(inner + "</soapenv:Fault>");
  return r;
}

MockReply reply_huge(std::string_view operation, std::uint64_t bytes, bool chunked) {
  MockReply r = reply_ok(operation);
  r.filler = bytes;
  // The filler goes after the response element and inside the body, as an XML comment, so the
  // reply stays well formed at any size.
  r.filler_at = r.body.find("</soapenv:Body>");
  r.chunked = chunked;
  return r;
}

MockReply reply_http_error(int status, std::string body) {
  MockReply r;
  r.status = status;
  // Must be set before the body is moved from on the next line. An empty type makes the server
  // send no Content-Type header.
  r.content_type = body.empty() ? "" : "text/html";
  r.body = std::move(body);
  return r;
}

// Each piece is a delimiter line, its headers, a blank line and the body. The line end after a
// body belongs to the next delimiter, not to the content. The caller chooses eol, so a test can
// use bare line feeds as well as CRLF.
std::string multipart_text(std::string_view boundary, const std::vector<MultipartPiece>& pieces, std::string_view eol) {
  std::string out;
  for (const auto& p : pieces) {
    out += "--" + std::string(boundary) + std::string(eol);
    for (const auto& [n, v] : p.headers) out += n + ": " + v + std::string(eol);
    out += std::string(eol) + p.body + std::string(eol);
  }
  out += "--" + std::string(boundary) + "--" + std::string(eol);
  return out;
}

MockReply reply_multipart(std::string_view soap_xml, const std::vector<MultipartPiece>& attachments,
                          std::string_view eol, std::string_view boundary) {
  std::vector<MultipartPiece> pieces;
  // The SOAP part comes first, and its Content-ID must equal the start parameter in the content
  // type below, which is how a client finds the root part.
  pieces.push_back({{{"Content-Type", "application/xop+xml; charset=UTF-8; type=\"text/xml\""},
                     {"Content-Transfer-Encoding", "binary"},
                     {"Content-ID", "<root.message@cxf.apache.org>"}},
                    std::string(soap_xml)});
  pieces.insert(pieces.end(), attachments.begin(), attachments.end());
  MockReply r;
  r.content_type = "multipart/related; type=\"application/xop+xml\"; boundary=\"" + std::string(boundary) +
                   "\"; start=\"<root.message@cxf.apache.org>\"; start-info=\"text/xml\"";
  r.body = multipart_text(boundary, pieces, eol);
  return r;
}

// All the criteria must hold, and an empty one matches anything. The pairs in children are
// compared even when their value is empty; such a pair also matches a request that lacks the
// child.
bool MockRule::matches(const MockRequest& r) const {
  return (operation.empty() || operation == r.operation) &&
         (fingerprint.empty() || util::ascii_uppercase(fingerprint) == r.token_fingerprint) &&
         (nif.empty() || nif == r.child("nifTitular")) && (tipo_envio.empty() || tipo_envio == r.child("tipoEnvio")) &&
         std::all_of(children.begin(), children.end(), [&r](const auto& c) { return r.child(c.first) == c.second; });
}

// When the constructor returns, the port is known and the accept loop is running, so a test can
// connect at once. An unusable certificate or a failed bind throws.
DehuMock::DehuMock(const TestPki& pki, bool rogue, bool verify) : pki_(pki), verify_(verify) {
  const auto& cert = rogue ? pki.rogue_cert : pki.server_cert;
  const auto& key = rogue ? pki.rogue_key : pki.server_key;
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("mock server: certificate not usable");
  server_->set_payload_max_length(16 * 1024 * 1024);
  // A reply's headers and body leave at once: otherwise every exchange waits
  // for the client's delayed acknowledgement (some 40 ms).
  server_->set_tcp_nodelay(true);
  // The pattern takes every path, so a request to the wrong one reaches answer() and gets a
  // descriptive fault instead of a plain 404.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    MockRequest r = inspect_request(req.body, verify_);
    r.path = req.path;
    r.soap_action = req.get_header_value("SOAPAction");
    r.content_type = req.get_header_value("Content-Type");
    r.user_agent = req.get_header_value("User-Agent");
    // Runs before the request is recorded, since answer() may still set problem. A handler that
    // calls requests() therefore does not find its own request there yet.
    MockReply reply = answer(r);
    {
      std::lock_guard lock(mutex_);
      // Recorded before any delay, so a test can see the request while its reply is still held
      // back.
      requests_.push_back(r);
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // The wait releases the mutex, so other requests proceed meanwhile, and the destructor can
      // end it early through stopping_.
      stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    res.status = reply.status;
    std::optional<std::size_t> cut_after;
    for (const auto& [n, v] : reply.headers) {
      // This name is an instruction to the mock, not a header to send: its value is the number of
      // body bytes to deliver.
      if (n == kCutAfterHeader)
        cut_after = std::stoul(v);
      else
        res.set_header(n, v);
    }
    // Filler takes precedence: this branch returns before cut_after is looked at.
    if (reply.filler > 0) {
      // Streamed in chunks: head, "<!--", filler, "-->", tail.
      auto text = std::make_shared<std::string>(std::move(reply.body));
      const std::size_t at = std::min(reply.filler_at, text->size());
      const std::uint64_t filler = reply.filler;
      // The 7 extra bytes are the 4 of "<!--" and the 3 of "-->".
      const std::uint64_t total = text->size() + filler + 7;
      // Computes the bytes at any offset of the virtual reply, so a huge body never sits in
      // memory. With 150 bytes of text, at = 100 and filler = 1000, the filler spans 104 to 1103,
      // the tail starts at 1107 and maps back to text byte 100, and the total is 1157. A chunk may
      // exceed 64 KiB slightly, as the text and markers are appended whole.
      const auto chunk_at = [text, at, filler, total](std::uint64_t offset) {
        static const std::string kX(64 * 1024, 'x');
        std::string out;
        while (out.size() < kX.size() && offset < total) {
          const std::uint64_t comment = at + 4, tail = comment + filler + 3;
          if (offset < at) {
            out.append(*text, offset, at - offset);
            offset = at;
          } else if (offset < comment) {
            out.append(std::string_view("<!--").substr(offset - at));
            offset = comment;
          } else if (offset < comment + filler) {
            const std::uint64_t n = std::min<std::uint64_t>(comment + filler - offset, kX.size() - out.size());
            out.append(kX, 0, n);
            offset += n;
          } else if (offset < tail) {
            out.append(std::string_view("-->").substr(offset - comment - filler));
            offset = tail;
          } else {
            out.append(*text, at + (offset - tail), std::string::npos);
            offset = total;
          }
        }
        return out;
      };
      // Bytes count once the sink has accepted them, so a client that hangs up early leaves the
      // counter below the full size.
      const auto write = [streamed = streamed_](httplib::DataSink& sink, const std::string& out) {
        if (!sink.write(out.data(), out.size())) return false;
        *streamed += out.size();
        return true;
      };
      if (reply.chunked) {
        // The chunked provider tracks its own position, held behind a shared pointer so that it
        // lasts from one call to the next and across copies of the lambda.
        auto sent = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(reply.content_type,
                                         [chunk_at, sent, total, write](std::size_t, httplib::DataSink& sink) {
                                           if (*sent >= total) {
                                             sink.done();
                                             return true;
                                           }
                                           const std::string out = chunk_at(*sent);
                                           *sent += out.size();
                                           return write(sink, out);
                                         });
      } else {
        // Here the total is announced as the content length, and httplib supplies the offset.
        res.set_content_provider(total, reply.content_type,
                                 [chunk_at, write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return write(sink, chunk_at(offset));
                                 });
      }
      return;
    }
    if (cut_after) {
      // The full length is announced, then the connection closes early.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const std::size_t cut = std::min(*cut_after, body->size());
      res.set_content_provider(body->size(), reply.content_type,
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Returning false makes httplib give up the connection. With a
                                 // body of 1000 bytes and a cut of 400, the client is promised
                                 // 1000 and receives 400.
                                 if (offset >= cut) return false;
                                 return sink.write(body->data() + offset, cut - offset);
                               });
      return;
    }
    if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    res.body = std::move(reply.body);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("mock server: no port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a loop that already runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the mutex so that a delayed reply cannot miss the wake-up between its test
// and its wait. Waking comes before the join, which would otherwise last as long as the longest
// delay.
DehuMock::~DehuMock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string DehuMock::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

dehu::DehuConfig DehuMock::config() const {
  dehu::DehuConfig c;
  c.ws_base = base_url();
  c.soap_action_base = std::string(kSoapActionBase);
  c.ns_base = std::string(kNsBase);
  c.ca_file = pki_.ca_file.string();
  return c;
}

// A second script for the same pair replaces the first. An empty operation or fingerprint acts as
// a wildcard in answer(), though not both at once. Scripted replies are not used up.
void DehuMock::script(std::string operation, std::string fingerprint, MockReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[{std::move(operation), util::ascii_uppercase(fingerprint)}] = std::move(reply);
}

// Replaces all the handlers; an empty function just removes them.
void DehuMock::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.clear();
  if (handler) handlers_.push_back(std::move(handler));
}

void DehuMock::add_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void DehuMock::set_rules(std::vector<MockRule> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

void DehuMock::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<MockRequest> DehuMock::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t DehuMock::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Expects path and soap_action to be filled in by the caller, and may write to problem.
MockReply DehuMock::answer(MockRequest& r) {
  if (r.problem.empty()) {
    const MockOperation* op = nullptr;
    for (const auto& o : kOperations) {
      if (r.operation == o.name) op = &o;
    }
    if (op == nullptr)
      r.problem = "operación desconocida";
    else if (r.path != op->path)
      r.problem = "ruta equivocada para " + r.operation;
    else if (r.soap_action != "\"" + std::string(kSoapActionBase) + "/notifica/ws/lema/" + op->name + "\"")
      r.problem = "SOAPAction equivocada";
    else if (r.operation_ns != std::string(kNsBase) + "/punto-unico-notificaciones/" + op->ns_leaf)
      r.problem = "espacio de nombres equivocado";
  }
  // The reason travels in the fault text, so a failing test shows what the mock objected to.
  if (!r.problem.empty()) return reply_fault("soapenv:Client", "petición rechazada por el simulador: " + r.problem);
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    // The handlers are copied and then run without the lock, so they may call script(), requests()
    // and the other methods that take mutex_.
    handlers = handlers_;
  }
  for (const auto& handler : handlers) {
    if (auto reply = handler(r)) return *reply;
  }
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    // A rule with times = 2 serves while served is 0 or 1; from then on the search moves to later
    // rules. A times of 0 means no limit.
    if (!rule.matches(r) || (rule.times > 0 && rule.served >= rule.times)) continue;
    ++rule.served;
    return rule.reply;
  }
  // From the most specific key to the least: operation and certificate, operation alone,
  // certificate alone.
  for (const auto& key : {std::pair{r.operation, r.token_fingerprint}, std::pair{r.operation, std::string()},
                          std::pair{std::string(), r.token_fingerprint}}) {
    if (auto it = scripts_.find(key); it != scripts_.end()) return it->second;
  }
  return reply_ok(r.operation);
}

}  // namespace vq::mocks
