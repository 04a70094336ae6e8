#include "base/excerpt.h"

namespace quennal {

std::string excerpt(std::string_view value) {
  if (value.size() <= kExcerptBytes) return std::string(value);
  std::size_t cut = kExcerptBytes;
  // Back over continuation bytes (10xxxxxx) to the start of a character.
  for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return std::string(value.substr(0, cut)) + "\u2026 (" + std::to_string(value.size()) + " bytes)";
}

}  // namespace quennal
