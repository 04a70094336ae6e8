// Unicode character properties over UTF-8 text (decoded as text/utf8.h
// does).
#pragma once

#include <cstddef>
#include <string_view>

#include "text/utf8.h"

namespace quennal::text {

// Decodes the character at text[pos] (U+FFFD for an ill-formed sequence)
// and advances pos past it.
inline char32_t next_char(std::string_view text, std::size_t& pos) {
  const Utf8Sequence sequence = decode_utf8(text, pos);
  pos += sequence.length;
  return sequence.c;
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
