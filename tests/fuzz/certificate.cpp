// Certificate parsing and classification: any bytes give the certificate's
// facts or an error text, never a crash; the fingerprint and the display
// name are computed for any bytes.
#include "x509/certificate.hpp"

#include "fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const std::span<const std::uint8_t> der(data, size);
  auto info = x509::parse_certificate(der);
  if (info) (void)json::write_compact(x509::cert_info_json(*info));
  (void)x509::cert_fingerprint(der);
  (void)x509::cert_simple_display_name(der);
  return 0;
}
