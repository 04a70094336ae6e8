#include "text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quennal::text {

char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto offset = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT_OR_FFFD(bytes, offset, length, c);
  pos = static_cast<std::size_t>(offset);
  return static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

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

}  // namespace quennal::text
