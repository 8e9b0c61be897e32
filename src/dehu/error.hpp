// The one error of the DEHú client, with the texts the user sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::dehu {

struct DehuError {
  enum class Kind { Signing, Connection, Fault, Rejected, UnrecognisedResponse };

  Kind kind = Kind::UnrecognisedResponse;
  std::string text;         // every kind but Rejected
  std::string codigo;       // Rejected
  std::string descripcion;  // Rejected

  static DehuError signing(std::string t) { return {Kind::Signing, std::move(t), {}, {}}; }
  static DehuError connection(std::string t) { return {Kind::Connection, std::move(t), {}, {}}; }
  static DehuError fault(std::string t) { return {Kind::Fault, std::move(t), {}, {}}; }
  static DehuError rejected(std::string c, std::string d) { return {Kind::Rejected, {}, std::move(c), std::move(d)}; }
  static DehuError unrecognised(std::string t) { return {Kind::UnrecognisedResponse, std::move(t), {}, {}}; }

  std::string display() const;
  // The service's code, as the service gave it: a rejection's codigo, or the
  // four-digit code that a SOAP fault's own text carries (dehu_error_code of
  // the faultcode and faultstring). None for a failure on this side or on
  // the way (signing, connection, an unreadable reply): their texts may hold
  // digits that are no code of the service.
  std::optional<std::string> service_code() const;
  bool operator==(const DehuError&) const = default;
};

// The text to show the user: the display text, except that a text mentioning
// "3009" (the document is only at the issuing body's own office) becomes a
// sentence that says so.
std::string dehu_error_user_text(const DehuError& error);

// The four-digit code that a text carries: "(dddd)" right after its first
// "(", else its first run of exactly four digits that begins with "4".
std::optional<std::string> dehu_error_code(std::string_view text);

}  // namespace vq::dehu
