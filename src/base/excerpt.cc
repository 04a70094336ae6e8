#include "base/excerpt.h"

namespace quennal {

std::string excerpt(std::string_view value) {
  if (value.size() <= kExcerptBytes) return std::string(value);
  std::size_t cut = kExcerptBytes;
  // Back over continuation bytes (10xxxxxx) to the start of a character.
  for (std::size_t back = 0;
       back < 3 && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return std::string(value.substr(0, cut)) + "\u2026 (" + std::to_string(value.size()) + " bytes)";
}

std::string escaped_excerpt(std::string_view value) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : excerpt(value)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += c;
    } else {
      escaped += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return escaped;
}

}  // namespace quennal
