/*
 * Bounds input values quoted in errors: excerpt cuts, and quoted and escaped_excerpt wrap its
 * result.
 */
#include "base/excerpt.h"

#include "base/ascii.h"
#include "base/utf8_head.h"

namespace quennal {

std::string excerpt(std::string_view value) {
  if (value.size() <= kExcerptBytes) return std::string(value);
  // A 1000-byte value becomes at most 256 bytes, cut back by utf8_head to a character start, then
  // "… (1000 bytes)".
  return std::string(utf8_head(value, kExcerptBytes)) + "\u2026 (" + std::to_string(value.size()) +
         " bytes)";
}

std::string quoted(std::string_view value) { return "'" + excerpt(value) + "'"; }

std::string escaped_excerpt(std::string_view value) {
  std::string escaped;
  for (const char c : excerpt(value)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += c;
    } else {
      escaped += {'\\', 'x', ascii::hex_char(byte >> 4), ascii::hex_char(byte)};
    }
  }
  return escaped;
}

}  // namespace quennal
