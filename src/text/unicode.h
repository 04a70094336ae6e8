// Unicode character properties over UTF-8 text. Characters are Unicode
// scalar values; invalid bytes decode as U+FFFD one byte at a time.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quennal::text {

// Decodes the non-ASCII character at text[pos] and advances pos past it.
inline char32_t next_non_ascii_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Well-formed characters of two bytes, and of three outside the leads
  // with narrower ranges (E0, ED), decode here; ICU checks every other form.
  const unsigned lead = bytes[pos];
  if (lead - 0xC2u < 0x1Eu && pos + 1 < text.size()) {
    const unsigned trail = bytes[pos + 1] ^ 0x80u;
    if (trail < 0x40) {
      pos += 2;
      return static_cast<char32_t>((lead & 0x1F) << 6 | trail);
    }
  } else if (lead - 0xE1u < 0x0Fu && lead != 0xED && pos + 2 < text.size()) {
    const unsigned first = bytes[pos + 1] ^ 0x80u, second = bytes[pos + 2] ^ 0x80u;
    if ((first | second) < 0x40) {
      pos += 3;
      return static_cast<char32_t>((lead & 0x0F) << 12 | first << 6 | second);
    }
  }
  auto offset = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT_OR_FFFD(bytes, offset, static_cast<std::int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(offset);
  return static_cast<char32_t>(c);
}

// Decodes the character at text[pos] and advances pos past it.
inline char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return next_non_ascii_char(text, pos);
}

bool is_non_ascii_white_space(char32_t c);
bool is_non_ascii_alphanumeric(char32_t c);

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // Outside U+1680 to U+3000 only U+0085 and U+00A0 are White_Space: most
  // text never asks ICU.
  if (c < 0x1680 || c > 0x3000) return c == 0x85 || c == 0xA0;
  return is_non_ascii_white_space(c);
}

// text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Alphabetic, or numeric of any kind (general categories Nd, Nl, No).
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return is_non_ascii_alphanumeric(c);
}

// The number of characters in text.
std::size_t char_count(std::string_view text);

// The first n characters of text (all of it when shorter).
std::string_view char_prefix(std::string_view text, std::size_t n);

}  // namespace quennal::text
