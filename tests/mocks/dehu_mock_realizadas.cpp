/*
 * Plays three of the service's operations from one script of items, so that list, detail and annex
 * replies agree with each other. A script is read from JSON and stored with set; attach hooks
 * answer into the mock, which tries refusals first and then picks the builder for the operation.
 * The list filters and pages the items, the detail looks one up by identificador and names its
 * annexes, and the annex reply needs that identificador plus a referencia. The mutex guards the
 * script between set, clear and answer.
 */
#include "dehu_mock_realizadas.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "util/text.hpp"

namespace vq::mocks {

namespace {

using OJson = nlohmann::ordered_json;

// Quotation marks pass through unchanged, so the result fits element text but not attribute
// values.
std::string esc(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string el(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + esc(text) + "</" + std::string(name) + ">";
}

// An absent key and a null both give the fallback; an empty text is kept as given, and any other
// type throws.
std::string str(const OJson& o, const char* key, std::string fallback = {}) {
  if (!o.contains(key) || o[key].is_null()) return fallback;
  if (!o[key].is_string()) throw std::runtime_error(std::string(key) + ": se esperaba un texto");
  return o[key].get<std::string>();
}

// An empty "reject" object still refuses, with empty codigo and descripcion.
std::optional<MockRefusal> refusal_of(const OJson& o) {
  if (!o.contains("reject") || o["reject"].is_null()) return std::nullopt;
  return MockRefusal{str(o["reject"], "codigo"), str(o["reject"], "descripcion")};
}

std::optional<MockDocument> document_of(const OJson& o) {
  if (!o.contains("document") || o["document"].is_null()) return std::nullopt;
  const OJson& d = o["document"];
  MockDocument doc;
  doc.name = str(d, "name");
  doc.mime = str(d, "mime", "application/pdf");
  // "size" takes precedence over "text" and yields the alphabet over and over, so a test can
  // recompute the bytes: size 28 is a to z followed by "ab".
  if (d.contains("size")) {
    const std::size_t n = d["size"].get<std::size_t>();
    doc.content.resize(n);
    for (std::size_t i = 0; i < n; ++i) doc.content[i] = static_cast<char>('a' + i % 26);
  } else {
    doc.content = str(d, "text", "%PDF-1.4 documento de prueba\n");
  }
  doc.cut = d.value("cut", false);
  return doc;
}

// Reads the first 19 characters as UTC and ignores what follows, such as a final Z. A shorter
// text, a bare date included, gives nullopt.
std::optional<std::int64_t> utc_seconds(std::string_view s) {
  std::tm tm{};
  if (s.size() < 19) return std::nullopt;
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The documento element and its part.
std::string documento_xml(const MockDocument& doc, const std::string& cid, const std::optional<std::string>& link) {
  std::string out = "<documento>";
  if (!doc.name.empty()) out += el("nombre", doc.name);
  out += el("mimeType", doc.mime);
  out += "<contenido><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:" + cid +
         "\"/></contenido>";
  if (link) out += el("enlaceDocumento", *link);
  return out + "</documento>";
}

// Takes the same cid as documento_xml, or the Include would point at no part.
MultipartPiece part_of(const MockDocument& doc, const std::string& cid) {
  return {{{"Content-Type", doc.mime}, {"Content-Transfer-Encoding", "binary"}, {"Content-ID", "<" + cid + ">"}},
          doc.content};
}

// Needs the finished body, since the cut falls at half of the whole multipart text, not of the
// document: 1001 bytes are cut after 500.
MockReply with_cut(MockReply reply, bool cut) {
  if (cut) reply.headers.emplace_back(std::string(kCutAfterHeader), std::to_string(reply.body.size() / 2));
  return reply;
}

// The first match wins. The pointer leads into the script's items, so it holds only while the
// caller keeps the script from changing.
const MockRealizada* find_item(const RealizadasScript& s, std::string_view id) {
  for (const auto& item : s.items)
    if (item.identificador == id) return &item;
  return nullptr;
}

MockReply localiza(const RealizadasScript& s, const MockRequest& r) {
  const std::string nif = r.child("nifTitular");
  const std::string tipo = r.child("tipoEnvio");
  const auto desde = utc_seconds(r.child("fechaDesde"));
  std::vector<const MockRealizada*> listed;
  for (const auto& item : s.items) {
    if (item.nif != nif || item.tipo_envio != tipo) continue;
    const auto when = utc_seconds(item.fecha);
    // An item is dropped only when both times can be read and it is older; one dated exactly
    // fechaDesde stays, and a missing or unreadable date filters nothing.
    if (desde && when && *when < *desde) continue;
    listed.push_back(&item);
  }
  const std::size_t size = s.page_size == 0 ? 10 : s.page_size;
  // Rounds up: 21 items at 10 a page give (21 + 9) / 10 = 3 pages, and no items give 0.
  const std::size_t pages = (listed.size() + size - 1) / size;
  std::size_t page = 1;
  // stoul throws on an empty or non-numeric pagina, which leaves page 1.
  try {
    page = std::stoul(r.child("pagina"));
  } catch (const std::exception&) {
  }
  std::string inner = "<envios>";
  // Page 3 of 21 items at 10 a page covers index 20 alone; a page past the end gives an empty
  // list.
  for (std::size_t i = (page - 1) * size; i < listed.size() && i < page * size; ++i) {
    const MockRealizada& m = *listed[i];
    inner += "<item>" + el("identificador", m.identificador) + el("codigoOrigen", m.codigo_origen) +
             el("tipoEnvio", m.tipo_envio) + el("concepto", m.concepto) + "<organismoEmisor>" +
             el("nombreOrganismo", m.emisor) + "</organismoEmisor>" + el("fechaPuestaDisposicion", m.fecha) +
             el("estado", m.estado);
    if (m.receptor) inner += "<receptor>" + el("nombreReceptor", *m.receptor) + "</receptor>";
    if (m.referencia_acuse) inner += el("referenciaPdfAcuse", *m.referencia_acuse);
    inner += "</item>";
  }
  // A scripted total_paginas replaces the computed count, so a test can announce more or fewer
  // pages than the items fill.
  inner += "</envios>" + el("paginaActual", std::to_string(page)) +
           el("totalPaginas", std::to_string(s.total_paginas ? *s.total_paginas : pages));
  return reply_ok("LocalizaRealizadas", inner);
}

MockReply consulta_realizadas(const RealizadasScript& s, const MockRequest& r) {
  const MockRealizada* item = find_item(s, r.child("identificador"));
  if (item == nullptr) return reply_rejected("ConsultaRealizadas", "4001", "envío no encontrado");
  if (item->reject) return reply_rejected("ConsultaRealizadas", item->reject->codigo, item->reject->descripcion);
  std::string inner;
  std::vector<MultipartPiece> parts;
  // With a document, the link travels in the same element as the content; without one, a link
  // alone gives a documento with no Include and no part.
  if (item->document) {
    const std::string cid = "doc-" + item->identificador;
    inner += documento_xml(*item->document, cid, item->link);
    parts.push_back(part_of(*item->document, cid));
  } else if (item->link) {
    inner += "<documento>" + el("enlaceDocumento", *item->link) + "</documento>";
  }
  if (!item->annexes.empty()) {
    inner += "<anexos>";
    for (const auto& a : item->annexes) {
      // Only an annex with a referencia can be fetched through ConsultaAnexos; the others are
      // listed by an address made from their nombre.
      if (a.referencia)
        inner += "<anexoReferencia>" + el("nombre", a.nombre) + el("referenciaDocumento", *a.referencia) +
                 "</anexoReferencia>";
      else
        inner +=
            "<anexoUrl>" + el("nombre", a.nombre) + el("url", "https://sede.prueba.test/" + a.nombre) + "</anexoUrl>";
    }
    inner += "</anexos>";
  }
  const MockReply ok = reply_ok("ConsultaRealizadas", inner);
  // The reply is multipart even when there are no attachments.
  return with_cut(reply_multipart(ok.body, parts), item->document && item->document->cut);
}

MockReply consulta_anexos(const RealizadasScript& s, const MockRequest& r) {
  const MockRealizada* item = find_item(s, r.child("identificador"));
  const MockAnnex* annex = nullptr;
  // There is no break, so among annexes sharing a referencia the last one counts. An unknown item
  // ends in the same refusal as an unknown annex.
  if (item != nullptr)
    for (const auto& a : item->annexes)
      if (a.referencia && *a.referencia == r.child("referencia")) annex = &a;
  if (annex == nullptr) return reply_rejected("ConsultaAnexos", "4001", "anexo no encontrado");
  if (annex->reject) return reply_rejected("ConsultaAnexos", annex->reject->codigo, annex->reject->descripcion);
  // An annex scripted without a document gets a plain accepted reply with nothing inside.
  if (!annex->document) return reply_ok("ConsultaAnexos");
  const std::string cid = "anexo-" + *annex->referencia;
  const MockReply ok = reply_ok("ConsultaAnexos", documento_xml(*annex->document, cid, std::nullopt));
  return with_cut(reply_multipart(ok.body, {part_of(*annex->document, cid)}), annex->document->cut);
}

}  // namespace

// Fractions work, rounded to whole seconds: 0.5 is 43200 seconds back. A negative value gives a
// future time.
std::string mock_days_ago(double days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(std::llround(days * 86'400));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

RealizadasScript realizadas_script_from_json(const OJson& j) {
  if (!j.is_object()) throw std::runtime_error("realizadas: se esperaba un objeto");
  RealizadasScript s;
  s.page_size = j.value("page_size", std::size_t{10});
  if (j.contains("total_paginas") && !j["total_paginas"].is_null())
    s.total_paginas = j["total_paginas"].get<std::uint32_t>();
  // An entry with "nif" refuses by holder, and its fingerprint, if present, is not read.
  for (const auto& r : j.value("refuse", OJson::array())) {
    if (r.contains("nif")) {
      s.refuse_nif.emplace_back(str(r, "nif"), MockRefusal{str(r, "codigo"), str(r, "descripcion")});
      continue;
    }
    // Upper case matches the form of token_fingerprint, which answer compares exactly.
    s.refuse.emplace_back(util::ascii_uppercase(str(r, "fingerprint")),
                          MockRefusal{str(r, "codigo"), str(r, "descripcion")});
  }
  for (const auto& i : j.value("items", OJson::array())) {
    MockRealizada m;
    m.nif = str(i, "nif");
    m.identificador = str(i, "identificador");
    // Both are keys for the lookups: nif selects the list, identificador the detail and annexes.
    if (m.nif.empty() || m.identificador.empty()) throw std::runtime_error("items: faltan nif o identificador");
    m.codigo_origen = str(i, "codigoOrigen", "O-" + m.identificador);
    m.tipo_envio = str(i, "tipoEnvio", "2");
    m.concepto = str(i, "concepto", "Concepto " + m.identificador);
    m.emisor = str(i, "organismoEmisor", "Organismo de prueba");
    // "days_ago" wins over a fixed date. The time is worked out once, when the script is read, not
    // at each request.
    m.fecha = i.contains("days_ago") ? mock_days_ago(i["days_ago"].get<double>())
                                     : str(i, "fechaPuestaDisposicion", mock_days_ago(1));
    m.estado = str(i, "estado", "ENTREGADA");
    m.document = document_of(i);
    // For these optional fields an absent key leaves the element out, while a null or empty text
    // sends it empty.
    if (i.contains("link")) m.link = str(i, "link");
    if (i.contains("receptor")) m.receptor = str(i, "receptor");
    if (i.contains("referenciaPdfAcuse")) m.referencia_acuse = str(i, "referenciaPdfAcuse");
    m.reject = refusal_of(i);
    for (const auto& a : i.value("annexes", OJson::array())) {
      MockAnnex annex;
      annex.nombre = str(a, "nombre");
      if (a.contains("referencia")) annex.referencia = str(a, "referencia");
      annex.document = document_of(a);
      annex.reject = refusal_of(a);
      m.annexes.push_back(std::move(annex));
    }
    s.items.push_back(std::move(m));
  }
  return s;
}

void RealizadasService::set(RealizadasScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void RealizadasService::clear() {
  std::lock_guard lock(mutex_);
  script_.reset();
}

// The lock is held until the reply is built, because the builders keep pointers into the script. A
// nullopt, for no script or a foreign operation, passes the request on to the mock's other
// handlers, rules and scripts.
std::optional<MockReply> RealizadasService::answer(const MockRequest& r) const {
  std::lock_guard lock(mutex_);
  if (!script_) return std::nullopt;
  const bool ours =
      r.operation == "LocalizaRealizadas" || r.operation == "ConsultaRealizadas" || r.operation == "ConsultaAnexos";
  if (!ours) return std::nullopt;
  // Refusals come before any lookup, so they hold for all three operations, and a fingerprint
  // match beats a nif match.
  for (const auto& [fp, refusal] : script_->refuse)
    if (fp == r.token_fingerprint) return reply_rejected(r.operation, refusal.codigo, refusal.descripcion);
  for (const auto& [nif, refusal] : script_->refuse_nif)
    if (nif == r.child("nifTitular")) return reply_rejected(r.operation, refusal.codigo, refusal.descripcion);
  if (r.operation == "LocalizaRealizadas") return localiza(*script_, r);
  if (r.operation == "ConsultaRealizadas") return consulta_realizadas(*script_, r);
  return consulta_anexos(*script_, r);
}

// The handler keeps a bare pointer to this service, which must therefore outlive the mock's use of
// it. After clear the handler stays attached but declines every request.
void RealizadasService::attach(DehuMock& mock) {
  mock.add_handler([this](const MockRequest& r) { return answer(r); });
}

}  // namespace vq::mocks
