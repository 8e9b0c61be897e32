#include "x509/der.hpp"

#include <cstdint>

namespace vq::x509 {

// Reads one tag-length header at `pos`. On Incomplete, `missing` is the number
// of bytes still needed to complete the header or the content (0 when it is
// not known yet).
DerStatus der_header(std::span<const std::uint8_t> b, std::size_t pos, DerHeader& h, std::size_t& missing) {
  missing = 0;
  if (pos >= b.size()) return DerStatus::Incomplete;
  h.tag = b[pos];
  if ((h.tag & 0x1F) == 0x1F) return DerStatus::Invalid;  // high tag numbers never occur at this level
  if (pos + 1 >= b.size()) return DerStatus::Incomplete;
  const std::uint8_t first = b[pos + 1];
  std::size_t len = 0;
  std::size_t hl = 2;
  if (first < 0x80) {
    len = first;
  } else {
    const std::size_t n = first & 0x7F;
    if (n == 0 || n > 8) return DerStatus::Invalid;
    if (pos + 2 + n > b.size()) {
      missing = pos + 2 + n - b.size();
      return DerStatus::Incomplete;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (len > (SIZE_MAX >> 8)) return DerStatus::Invalid;
      len = (len << 8) | b[pos + 2 + i];
    }
    hl = 2 + n;
  }
  h.header_len = hl;
  h.content_len = len;
  const std::size_t avail = b.size() - pos - hl;
  if (avail < len) {
    missing = len - avail;
    return DerStatus::Incomplete;
  }
  return DerStatus::Ok;
}

// The serial number's content octets exactly as encoded: Certificate ->
// TBSCertificate -> [0] version (optional) -> INTEGER.
std::optional<std::span<const std::uint8_t>> raw_serial(std::span<const std::uint8_t> der) {
  DerHeader h;
  std::size_t missing = 0;
  if (der_header(der, 0, h, missing) != DerStatus::Ok) return std::nullopt;
  std::size_t pos = h.header_len;
  if (der_header(der, pos, h, missing) != DerStatus::Ok || h.tag != 0x30) return std::nullopt;
  pos += h.header_len;
  if (der_header(der, pos, h, missing) != DerStatus::Ok) return std::nullopt;
  if (h.tag == 0xA0) {
    pos += h.header_len + h.content_len;
    if (der_header(der, pos, h, missing) != DerStatus::Ok) return std::nullopt;
  }
  if (h.tag != 0x02) return std::nullopt;
  return der.subspan(pos + h.header_len, h.content_len);
}

}  // namespace vq::x509
