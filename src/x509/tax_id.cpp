/*
 * Recognises Spanish tax numbers in a text and returns them in one normal form, or nothing when
 * the shape does not fit. Both public functions clean the text through the same helper, then test
 * the nine remaining characters by position. The last character is tested for its class only, not
 * calculated from the digits.
 */
#include "x509/tax_id.hpp"

#include "util/text.hpp"
#include "x509/certificate.hpp"

namespace vq::x509 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Steps shared by the two tax-number rules: trim, upper-case, drop the
// semantics prefix.
std::string tax_number_candidate(std::string_view text, std::string_view prefix_dash, std::string_view prefix_colon) {
  std::string t = unicode_uppercase(util::trim_white_space(text));
  // Upper-casing has to come first: " idces-12345678z" then matches the prefix, and dropping six
  // characters leaves "12345678Z".
  if (t.size() >= 6 && (t.starts_with(prefix_dash) || t.starts_with(prefix_colon))) t.erase(0, 6);
  return t;
}

}  // namespace

std::optional<std::string> nif_from_text(std::string_view text) {
  std::string t = tax_number_candidate(text, "IDCES-", "IDCES:");
  if (t.size() != 9) return std::nullopt;
  if (!(is_digit(t[0]) || t[0] == 'X' || t[0] == 'Y' || t[0] == 'Z')) return std::nullopt;
  for (int i = 1; i < 8; ++i) {
    if (!is_digit(t[i])) return std::nullopt;
  }
  if (!is_upper(t[8])) return std::nullopt;
  return t;
}

std::optional<std::string> org_id_from_text(std::string_view text) {
  std::string t = tax_number_candidate(text, "VATES-", "VATES:");
  if (t.size() != 9) return std::nullopt;
  if (!(t[0] >= 'A' && t[0] <= 'W')) return std::nullopt;
  for (int i = 1; i < 8; ++i) {
    if (!is_digit(t[i])) return std::nullopt;
  }
  if (!(is_upper(t[8]) || is_digit(t[8]))) return std::nullopt;
  return t;
}

}  // namespace vq::x509
