// The head of UTF-8 text that fits a byte bound, cut on a character boundary
// (of valid text; text that is not UTF-8 is cut at most three bytes short):
// how long outside text is kept short in messages and pictures.
#pragma once

#include <cstddef>
#include <string_view>

namespace quennal {

inline std::string_view utf8_head(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the start of a character.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return text.substr(0, cut);
}

}  // namespace quennal
