// Byte searches over text, eight bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quennal::text {

// The first position from pos on whose byte is one of Bytes; text.size()
// when there is none. ASCII bytes never occur inside a multi-byte UTF-8
// character, so a position found in UTF-8 text is a character boundary.
template <char... Bytes>
std::size_t find_byte(std::string_view text, std::size_t pos) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    const std::uint64_t found =
        (zero_bytes(word ^ (kOnes * static_cast<unsigned char>(Bytes))) | ...);
    // The lowest flagged byte is exact (borrows only run upwards).
    if (found != 0) return pos + static_cast<std::size_t>(std::countr_zero(found)) / 8;
  }
  for (; pos < text.size(); ++pos) {
    if (((text[pos] == Bytes) || ...)) return pos;
  }
  return text.size();
}

}  // namespace quennal::text
