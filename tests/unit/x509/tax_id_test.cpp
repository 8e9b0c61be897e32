/*
 * Runs one table of certificate tax-number texts through both nif_from_text and org_id_from_text,
 * so each row also pins down what the other function must reject.
 */
#include "x509/tax_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vq::x509;

namespace {

using Opt = std::optional<std::string>;
// An empty optional means the text is refused, which is a different result from an empty string.
const Opt none;

TEST(TaxNumbers, NifAndOrganisationRules) {
  struct Case {
    const char* text;
    Opt nif;
    Opt org;
  };
  // No row expects both results. The last two turn on length: seven digits plus the two-byte
  // letter make nine bytes but only eight characters once upper-cased, while eight digits make
  // nine.
  const std::vector<Case> cases = {
      {"IDCES-12345678Z", "12345678Z", none},
      {"idces:12345678z", "12345678Z", none},
      {"  12345678Z\t", "12345678Z", none},
      {"IDCES-1234567Z", none, none},  // eight characters left
      {"X1234567L", "X1234567L", none},
      {"A1234567L", none, "A1234567L"},
      {"VATES-B12345678", none, "B12345678"},
      {"vates:b1234567j", none, "B1234567J"},
      {"X12345678", none, none},  // organisation ids start with A-W only
      {"W12345678", none, "W12345678"},
      {"123456789", none, none},
      {"12345678-", none, none},
      {"IDCES-", none, none},
      {"", none, none},
      {"VATES-B1234567", none, none},
      {"IDCES-VATES-B12345678", none, none},
      {"1234567\xC5\xBF", none, none},  // "ſ" upper-cases to "S": 8 digits needed before the letter
      {"12345678\xC5\xBF", "12345678S", none},
  };
  for (const auto& c : cases) {
    // EXPECT lets later rows run after a failure, and the streamed text tells which row failed.
    EXPECT_EQ(nif_from_text(c.text), c.nif) << c.text;
    EXPECT_EQ(org_id_from_text(c.text), c.org) << c.text;
  }
}

}  // namespace
