/*
 * Turns bytes into Base64 or hexadecimal text and back, hashes them and fills buffers with random
 * data. Malformed text comes back to the caller as nullopt or an error string, while a digest or
 * random source that fails ends the process through fault(). One routine does all Base64 decoding
 * and overwrites its own input; the copying form runs it on a private copy and drops the error
 * text.
 */
#include "util/bytes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/fault.hpp"
#include "util/text.hpp"

namespace vq::util {

namespace {
// Lies outside the symbol values 0 to 63. '=' has this entry too, so code that permits padding
// must test for it before the lookup.
constexpr std::uint8_t kInvalid = 0xFF;

struct DecodeTable {
  std::uint8_t v[256];
  constexpr DecodeTable() : v{} {
    for (auto& x : v) x = kInvalid;
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kTable;

std::string invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Reports a final symbol whose unused low bits are set: 'R' is shown as 0x52 and, having the value
// 17, as 0b00010001.
std::string invalid_last_symbol(std::size_t offset, std::uint8_t byte, std::uint8_t morsel) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#4x", static_cast<unsigned>(byte));
  std::string bits = "0b";
  for (int i = 7; i >= 0; --i) bits.push_back((morsel >> i) & 1 ? '1' : '0');
  // A byte of 0x80 or more is not a whole UTF-8 character, so U+FFFD takes its place.
  std::string ch;
  if (byte < 0x80)
    ch.push_back(static_cast<char>(byte));
  else
    ch = "\xEF\xBF\xBD";
  return "Invalid last symbol " + std::string(hex) + " ('" + ch + "') at offset " + std::to_string(offset) +
         ", decoded as " + bits + ".";
}

std::string hex_with(std::span<const std::uint8_t> data, const char* digits) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}
}  // namespace

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size())
    fault("SHA-256 digest failed");
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  // OpenSSL's encoder takes an int count: whole groups of three bytes at a time.
  constexpr std::size_t kChunk = std::size_t{3} << 20;
  // The extra byte takes the NUL that EVP_EncodeBlock writes after its output; the final resize
  // drops it. Four input bytes need (4 + 2) / 3 * 4 = 8 symbols.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes out(text.begin(), text.end());
  const auto decoded = base64_decode_in_place(out);
  if (!decoded) return std::nullopt;
  out.resize(*decoded);
  return out;
}

// Writes never overtake reads, as each group of four symbols is read whole before its three bytes
// are stored. After a failure the start of the buffer may already be overwritten.
std::expected<std::size_t, std::string> base64_decode_in_place(std::span<std::uint8_t> in) {
  const std::size_t len = in.size();
  const std::size_t rem = len % 4;
  // A stray last character, such as a newline after complete text, is reported ahead of any
  // earlier fault.
  if (rem == 1) {
    const std::uint8_t last = in[len - 1];
    if (last != '=' && kTable.v[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }
  std::size_t nonterminal = len - rem;
  // Holds back the last group even when it is complete, since only there may '=' occur: lengths 8
  // and 6 both leave 4 symbols for the loop, length 4 leaves none.
  nonterminal = rem == 0 ? (nonterminal >= 4 ? nonterminal - 4 : 0) : nonterminal;
  std::size_t out = 0;
  for (std::size_t i = 0; i < nonterminal; i += 4) {
    std::uint8_t m[4];
    for (std::size_t k = 0; k < 4; ++k) {
      m[k] = kTable.v[in[i + k]];
      if (m[k] == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
    }
    const std::uint32_t n =
        (std::uint32_t{m[0]} << 18) | (std::uint32_t{m[1]} << 12) | (std::uint32_t{m[2]} << 6) | m[3];
    in[out++] = static_cast<std::uint8_t>(n >> 16);
    in[out++] = static_cast<std::uint8_t>(n >> 8);
    in[out++] = static_cast<std::uint8_t>(n);
  }
  // The final quad, which may hold padding.
  const std::size_t start = nonterminal;
  std::size_t morsel_count = 0, padding = 0, first_padding = 0;
  std::uint8_t last_symbol = 0;
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; start + k < len; ++k) {
    const std::uint8_t b = in[start + k];
    if (b == '=') {
      if (k < 2) return std::unexpected(invalid_symbol(start + k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // For a symbol that follows padding, the error points at the first '=', not at the symbol.
    if (padding > 0) return std::unexpected(invalid_symbol(start + first_padding, '='));
    last_symbol = b;
    const std::uint8_t m = kTable.v[b];
    if (m == kInvalid) return std::unexpected(invalid_symbol(start + k, b));
    morsels[morsel_count++] = m;
  }
  if (len != 0 && morsel_count < 2)
    return std::unexpected("Invalid input length: " + std::to_string(start + morsel_count));
  // Symbols and padding must fill the group: "QQ==" passes, "QQ" and "QQ=" do not.
  if ((padding + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  const std::uint32_t num = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Covers the bits below the decoded bytes, which must be zero so that each byte string has one
  // encoding. "QQ==" gives 0x41000000 and one byte; the mask 0x00FFFFFF finds nothing and 0x41 is
  // stored. "QR==" gives 0x41100000, where the mask finds 0x100000, so it is refused.
  const std::uint32_t mask = tail_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (tail_bytes * 8));
  if (morsel_count > 0 && (num & mask) != 0) {
    return std::unexpected(invalid_last_symbol(start + morsel_count - 1, last_symbol, morsels[morsel_count - 1]));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) in[out++] = static_cast<std::uint8_t>(num >> (24 - 8 * k));
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> data) { return hex_with(data, "0123456789abcdef"); }
std::string hex_upper(std::span<const std::uint8_t> data) { return hex_with(data, "0123456789ABCDEF"); }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is done.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fault("system random generator failed: " + errno_message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

std::string random_hex(std::size_t n_bytes) { return hex_lower(random_bytes(n_bytes)); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void secure_zero(void* data, std::size_t n) { OPENSSL_cleanse(data, n); }

}  // namespace vq::util
