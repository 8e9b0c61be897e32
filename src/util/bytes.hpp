// Byte encodings (strict standard Base64, lower-case hexadecimal), the
// SHA-256 digest and system random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::util {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

// Strict decoding: standard alphabet only, length a multiple of four, padding
// required, no white space, unused trailing bits zero. nullopt otherwise.
std::optional<Bytes> base64_decode(std::string_view text);
// The same decoding in place, for large documents: the decoded bytes replace
// the start of the buffer and their count is returned. A failure describes the
// first fault found, with its offset.
std::expected<std::size_t, std::string> base64_decode_in_place(std::span<std::uint8_t> text);

std::string hex_lower(std::span<const std::uint8_t> data);
inline std::string hex_lower(std::string_view data) { return hex_lower(as_bytes(data)); }
std::string hex_upper(std::span<const std::uint8_t> data);
// Accepts either case; nullopt on an odd length or a non-hexadecimal digit.
std::optional<Bytes> hex_decode(std::string_view text);
// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// The SHA-256 digest of the bytes. A digest over memory that fails is a
// broken library, a broken invariant.
using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> data);
inline Sha256 sha256(std::string_view data) { return sha256(as_bytes(data)); }

// Fills the buffer from the operating system's cryptographic generator
// (getrandom). A generator that fails is a broken invariant.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
// 2 * n_bytes lower-case hexadecimal digits of fresh random bytes.
std::string random_hex(std::size_t n_bytes);

// Overwrites a buffer that held a secret before it is released.
void secure_zero(void* data, std::size_t n);
template <class C>
void secure_zero(C& c) {
  if (!c.empty()) secure_zero(c.data(), c.size() * sizeof(c[0]));
}

}  // namespace vq::util
