/*
 * Implements the non-inline parts of the character property helpers. ICU answers White_Space,
 * Alphabetic and numeric questions for non-ASCII characters. The counting and trimming code walks
 * the text with next_char, so an ill-formed sequence counts as one character.
 */
#include "text/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace quennal::text {

bool is_non_ascii_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_white_space(next_char(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_non_ascii_alphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(code) & U_GC_N_MASK) != 0;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // count rises once per decoded sequence, so each ill-formed maximal subpart counts as one
  // character.
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    next_char(text, pos);
  }
  return count;
}

std::string_view char_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (; n > 0 && pos < text.size(); --n) next_char(text, pos);
  return text.substr(0, pos);
}

}  // namespace quennal::text
