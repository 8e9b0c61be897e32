#include "dehu/error.hpp"

namespace vq::dehu {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string DehuError::display() const {
  switch (kind) {
    case Kind::Signing:
      return "no se ha podido firmar la petición con la clave del certificado: " + text;
    case Kind::Connection:
      return "no se ha podido conectar con DEHú: " + text;
    case Kind::Fault:
      return "DEHú ha devuelto un error: " + text;
    case Kind::Rejected:
      return "DEHú ha rechazado la consulta (" + codigo + "): " + descripcion;
    case Kind::UnrecognisedResponse:
      break;
  }
  return "respuesta de DEHú no reconocida: " + text;
}

std::optional<std::string> DehuError::service_code() const {
  switch (kind) {
    case Kind::Rejected:
      if (codigo.empty()) return std::nullopt;
      return codigo;
    case Kind::Fault:
      return dehu_error_code(text);
    case Kind::Signing:
    case Kind::Connection:
    case Kind::UnrecognisedResponse:
      break;
  }
  return std::nullopt;
}

namespace {

// Whether the text names the number 3009 (the service's code for a document
// left at the organism's own office): on its own, not as a part of a longer
// run of digits such as a count of bytes.
bool mentions_3009(std::string_view text) {
  for (std::size_t at = text.find("3009"); at != std::string_view::npos; at = text.find("3009", at + 1)) {
    const bool digit_before = at > 0 && is_digit(text[at - 1]);
    const bool digit_after = at + 4 < text.size() && is_digit(text[at + 4]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

}  // namespace

std::string dehu_error_user_text(const DehuError& error) {
  std::string text = error.display();
  // Only the service's own words can carry its code: a failure to sign or to
  // reach it is this program's text (a port, a count of bytes).
  const bool from_service = error.kind != DehuError::Kind::Signing && error.kind != DehuError::Kind::Connection;
  if (from_service && mentions_3009(text)) {
    return "El organismo no ha dejado el documento en DEHú: hay que descargarlo desde su sede electrónica.";
  }
  return text;
}

std::optional<std::string> dehu_error_code(std::string_view text) {
  if (const auto open = text.find('('); open != std::string_view::npos && text.size() - open >= 6) {
    const std::string_view c = text.substr(open + 1, 5);
    if (is_digit(c[0]) && is_digit(c[1]) && is_digit(c[2]) && is_digit(c[3]) && c[4] == ')') {
      return std::string(c.substr(0, 4));
    }
  }
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j - i == 4 && text[i] == '4') return std::string(text.substr(i, 4));
    i = j;
  }
  return std::nullopt;
}

}  // namespace vq::dehu
