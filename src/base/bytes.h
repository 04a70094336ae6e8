// Byte scans over text, eight bytes at a time. A word holds eight bytes of
// text, the first byte lowest; a mark is 0x80 in a byte of a word.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quennal::bytes {

static_assert(std::endian::native == std::endian::little);

inline constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;

// Up to eight bytes of text from pos, zero past its end.
inline std::uint64_t load_word(std::string_view text, std::size_t pos) {
  std::uint64_t word = 0;
  if (pos + 8 <= text.size()) {
    std::memcpy(&word, text.data() + pos, 8);
    return word;
  }
  // Byte by byte: short texts end here often, and a call to copy a few
  // bytes costs more.
  for (std::size_t at = pos; at < text.size(); ++at) {
    word |= std::uint64_t{static_cast<unsigned char>(text[at])} << (8 * (at - pos));
  }
  return word;
}

// A mask of the n lowest bytes of a word, n at most 8.
constexpr std::uint64_t low_bytes(std::size_t n) {
  return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

// Marks the zero bytes of word. The lowest mark is exact; a byte above it
// may be marked falsely (borrows run upwards).
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

// Marks the bytes equal to c, as zero_bytes.
constexpr std::uint64_t equal_bytes(std::uint64_t word, unsigned char c) {
  return zero_bytes(word ^ (kOnes * c));
}

// Marks the bytes below n (n at most 0x80), as zero_bytes.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighs;
}

// Marks the bytes of 0x80 and above, exactly.
constexpr std::uint64_t high_bytes(std::uint64_t word) { return word & kHighs; }

// Marks, exactly, the bytes of word in [lo, hi]; every byte of word must be
// below 0x80.
constexpr std::uint64_t bytes_within(std::uint64_t word, unsigned char lo, unsigned char hi) {
  return (word + kOnes * (0x80 - lo)) & ~(word + kOnes * (0x7F - hi)) & kHighs;
}

// The position within its word of the lowest marked byte; marks must not be 0.
constexpr std::size_t first_mark(std::uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

// One bit per byte of marks, the lowest byte's bit lowest.
constexpr std::uint64_t mark_bits(std::uint64_t marks) {
  return ((marks >> 7) * 0x0102040810204080) >> 56;
}

// The first position from pos on that mark(word) marks; text.size() when
// there is none. mark's lowest mark must be exact. Words advance Step bytes
// and only their Step lowest bytes count, so with Step below 8 a byte's mark
// may depend on the bytes after it (zero past the text's end).
template <std::size_t Step = 8, typename Mark>
std::size_t find_marked(std::string_view text, std::size_t pos, Mark mark) {
  static_assert(Step >= 1 && Step <= 8);
  constexpr std::uint64_t kCounted = low_bytes(Step);
  for (; pos + 8 <= text.size(); pos += Step) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (const std::uint64_t marks = mark(word) & kCounted; marks != 0)
      return pos + first_mark(marks);
  }
  for (; pos < text.size(); pos += Step) {
    const std::uint64_t counted = kCounted & low_bytes(text.size() - pos);
    if (const std::uint64_t marks = mark(load_word(text, pos)) & counted; marks != 0) {
      return pos + first_mark(marks);
    }
  }
  return text.size();
}

// The first position from pos on whose byte is one of Bytes; text.size()
// when there is none. ASCII bytes never occur inside a multi-byte UTF-8
// character, so a position found in UTF-8 text is a character boundary.
template <char... Bytes>
std::size_t find_byte(std::string_view text, std::size_t pos) {
  return find_marked(text, pos, [](std::uint64_t word) {
    return (equal_bytes(word, static_cast<unsigned char>(Bytes)) | ...);
  });
}

}  // namespace quennal::bytes
