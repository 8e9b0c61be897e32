// Texts made at compile time from the constants they name: a message that
// gives a limit takes the number from the limit's constant, so that the two
// cannot part. The result is a std::string_view of static storage.
//
//   inline constexpr std::string_view kTooLargeText = util::static_text<[] {
//     return util::TextBuilder{} << "el máximo es " << kMaxBytes / util::kMiB << " MiB";
//   }>;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vq::util {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A number written with a dot between groups of three digits, as Spanish
// texts write large numbers ("5.000.000").
struct Grouped {
  std::uint64_t value;
};

// The text being made; its capacity bounds a message, which is far shorter.
class TextBuilder {
 public:
  constexpr TextBuilder& operator<<(std::string_view part) {
    for (const char c : part) put(c);
    return *this;
  }
  constexpr TextBuilder& operator<<(std::uint64_t n) { return digits(n, false); }
  constexpr TextBuilder& operator<<(Grouped n) { return digits(n.value, true); }

  [[nodiscard]] constexpr std::size_t size() const { return size_; }
  [[nodiscard]] constexpr char at(std::size_t i) const { return data_[i]; }

 private:
  constexpr void put(char c) {
    // Past the capacity: not a constant expression, so the build stops.
    if (size_ == data_.size()) throw "the text is longer than TextBuilder holds";
    data_[size_++] = c;
  }
  constexpr TextBuilder& digits(std::uint64_t n, bool grouped) {
    std::array<char, 32> reversed{};
    std::size_t count = 0;
    do {
      if (grouped && count % 4 == 3) reversed[count++] = '.';
      reversed[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0) put(reversed[--count]);
    return *this;
  }

  std::array<char, 512> data_{};
  std::size_t size_ = 0;
};

namespace detail {

template <auto Make>
struct StaticText {
  static constexpr TextBuilder kBuilt = Make();
  static constexpr std::array<char, kBuilt.size()> kChars = [] {
    std::array<char, kBuilt.size()> chars{};
    for (std::size_t i = 0; i < chars.size(); ++i) chars[i] = kBuilt.at(i);
    return chars;
  }();
};

}  // namespace detail

// The text that Make (a lambda returning a TextBuilder) makes, kept once.
template <auto Make>
inline constexpr std::string_view static_text{detail::StaticText<Make>::kChars.data(),
                                              detail::StaticText<Make>::kChars.size()};

}  // namespace vq::util
