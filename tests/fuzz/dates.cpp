// The date texts of the service's replies and of the stored records: any
// text is a moment or none, never a crash, and a moment read is written in
// the canonical form and read back to the same moment.
#include <cstdlib>

#include "dehu/soap_exchange.hpp"
#include "fuzz_support.hpp"
#include "util/datetime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const std::string_view text = fuzz::text_of(data, size);
  for (const auto moment : {util::rfc3339_parse(text), dehu::dehu_date_parse(text)}) {
    if (!moment) continue;
    const std::string canonical = util::rfc3339_utc_text(*moment);
    // Offsets can move a moment out of the years the reader takes.
    if (canonical.size() != 20 || canonical[0] < '0' || canonical[0] > '9') continue;
    if (util::rfc3339_parse(canonical) != moment) std::abort();
  }
  return 0;
}
