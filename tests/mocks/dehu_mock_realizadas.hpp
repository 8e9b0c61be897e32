// The delivered items of the DEHú mock: a list of envíos already delivered to
// holders, served page by page to LocalizaRealizadas (only those made
// available since the request's fechaDesde), with their documents to
// ConsultaRealizadas (a multipart reply announcing the annexes) and their
// annexes to ConsultaAnexos. Plugged into DehuMock as a handler.
//
// As JSON (POST /realizadas of the mock program):
//
//   {"page_size": 10, "total_paginas": 25 or null,
//    "refuse": [{"fingerprint": "AB..", "codigo": "4102", "descripcion": "..."},
//               {"nif": "12345678Z", ...: every request for this holder, whoever signs}],
//    "items": [{"nif": "12345678Z", "identificador": "R1", "codigoOrigen": "O1",
//               "tipoEnvio": "2", "concepto": "...", "organismoEmisor": "...",
//               "fechaPuestaDisposicion": "2024-03-05T10:20:30Z" or "days_ago": 3,
//               "estado": "...", "receptor": "who opened it",
//               "referenciaPdfAcuse": "the receipt's reference",
//               "document": DOC or null, "link": "https://...",
//               "reject": {"codigo": "...", "descripcion": "..."},
//               "annexes": [{"nombre": "...", "referencia": "..." (left out: only a link),
//                            "document": DOC, "reject": {...}}]}]}
//
// DOC: {"name": "acta.pdf", "mime": "application/pdf", "text": "..." or
// "size": bytes, "cut": true (the connection closes halfway through the
// reply's body)}. Every key but "nif" and "identificador" may be left out.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dehu_mock.hpp"

namespace vq::mocks {

struct MockDocument {
  std::string name;
  std::string mime = "application/pdf";
  std::string content;
  bool cut = false;  // the reply stops halfway
};

struct MockRefusal {
  std::string codigo;
  std::string descripcion;
};

struct MockAnnex {
  std::string nombre;
  std::optional<std::string> referencia;  // none: announced only as a link
  std::optional<MockDocument> document;   // none: the reply has no documento
  std::optional<MockRefusal> reject;
};

struct MockRealizada {
  std::string nif;
  std::string identificador;
  std::string codigo_origen;
  std::string tipo_envio = "2";
  std::string concepto;
  std::string emisor;
  std::string fecha;  // fechaPuestaDisposicion
  std::string estado = "ENTREGADA";
  std::optional<MockDocument> document;
  std::optional<std::string> link;
  std::optional<std::string> receptor;          // <receptor><nombreReceptor>
  std::optional<std::string> referencia_acuse;  // <referenciaPdfAcuse>
  std::optional<MockRefusal> reject;
  std::vector<MockAnnex> annexes;
};

struct RealizadasScript {
  std::size_t page_size = 10;
  std::optional<std::uint32_t> total_paginas;                   // replaces the true count
  std::vector<std::pair<std::string, MockRefusal>> refuse;      // by signing fingerprint
  std::vector<std::pair<std::string, MockRefusal>> refuse_nif;  // by the request's nifTitular
  std::vector<MockRealizada> items;
};

// Reads the JSON form; a malformed one throws std::runtime_error.
RealizadasScript realizadas_script_from_json(const nlohmann::ordered_json& script);

// "YYYY-MM-DDTHH:MM:SSZ" of now minus whole days.
std::string mock_days_ago(double days);

class RealizadasService {
 public:
  void set(RealizadasScript script);
  void clear();
  // The answer to a delivered-items request; nullopt for other requests or
  // when nothing is set.
  std::optional<MockReply> answer(const MockRequest& request) const;
  // Registers the service as a handler of the mock.
  void attach(DehuMock& mock);

 private:
  mutable std::mutex mutex_;
  std::optional<RealizadasScript> script_;
};

}  // namespace vq::mocks
