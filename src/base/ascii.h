// ASCII character classes and conversions for the readers of text formats;
// each is defined here once. Bytes of 0x80 and above belong to no class.
#pragma once

#include <optional>

namespace quennal::ascii {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case; nullopt for any other byte.
constexpr std::optional<unsigned> hex_digit(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The lower-case hexadecimal digit of value's low four bits.
constexpr char hex_char(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

}  // namespace quennal::ascii
