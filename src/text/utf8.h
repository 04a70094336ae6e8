// UTF-8: the one checker, decoder and encoder. Characters are Unicode scalar
// values. An ill-formed sequence is taken as its maximal subpart (the longest
// start of a well-formed sequence, at least one byte) and decodes as U+FFFD,
// as Unicode recommends. Positions and lengths are byte counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quennal::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// A sequence read from text: its character (U+FFFD when ill-formed), the
// bytes it takes (at least 1), and whether it is well-formed.
struct Utf8Sequence {
  char32_t c;
  std::size_t length;
  bool valid;
};

// The sequence that starts at text[pos]; pos < text.size().
Utf8Sequence decode_utf8(std::string_view text, std::size_t pos);

// The sequence that ends at text[end - 1]: a well-formed character, or else
// the byte text[end - 1] alone, ill-formed. 0 < end <= text.size().
Utf8Sequence decode_utf8_before(std::string_view text, std::size_t end);

// The length of the well-formed character at text[pos]; 0 when none starts
// there (pos < text.size()).
inline std::size_t valid_utf8_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// text with each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Appends the encoding of c, a scalar value.
void append_utf8(char32_t c, std::string& out);

// Implementation.

namespace utf8_detail {
// Every form the inline cases below leave out.
Utf8Sequence decode_rest(std::string_view text, std::size_t pos);
}  // namespace utf8_detail

// ASCII, two-byte characters and three-byte ones outside the leads with
// narrower ranges (E0, ED) decode inline: most text is made of them.
inline Utf8Sequence decode_utf8(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const unsigned lead = bytes[pos];
  if (lead < 0x80) return {lead, 1, true};
  if (lead - 0xC2u < 0x1Eu && pos + 1 < text.size()) {
    const unsigned trail = bytes[pos + 1] ^ 0x80u;
    if (trail < 0x40) return {static_cast<char32_t>((lead & 0x1F) << 6 | trail), 2, true};
  } else if (lead - 0xE1u < 0x0Fu && lead != 0xED && pos + 2 < text.size()) {
    const unsigned first = bytes[pos + 1] ^ 0x80u, second = bytes[pos + 2] ^ 0x80u;
    if ((first | second) < 0x40) {
      return {static_cast<char32_t>((lead & 0x0F) << 12 | first << 6 | second), 3, true};
    }
  }
  return utf8_detail::decode_rest(text, pos);
}

inline std::size_t valid_utf8_length(std::string_view text, std::size_t pos) {
  const Utf8Sequence sequence = decode_utf8(text, pos);
  return sequence.valid ? sequence.length : 0;
}

}  // namespace quennal::text
