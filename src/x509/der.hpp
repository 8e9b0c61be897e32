// Walking DER bytes by hand: one tag-length header at a time, and the serial
// number's content octets exactly as encoded (OpenSSL's decoder normalises
// them). Pure functions over the bytes; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vq::x509 {

struct DerHeader {
  std::uint8_t tag = 0;
  std::size_t header_len = 0;
  std::size_t content_len = 0;
};

enum class DerStatus { Ok, Incomplete, Invalid };

// Reads one tag-length header at `pos`. On Incomplete, `missing` is the number
// of bytes still needed to complete the header or the content (0 when it is
// not known yet).
DerStatus der_header(std::span<const std::uint8_t> b, std::size_t pos, DerHeader& h, std::size_t& missing);

// The serial number's content octets exactly as encoded: Certificate ->
// TBSCertificate -> [0] version (optional) -> INTEGER.
std::optional<std::span<const std::uint8_t>> raw_serial(std::span<const std::uint8_t> der);

}  // namespace vq::x509
