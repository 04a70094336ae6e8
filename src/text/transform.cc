#include "text/transform.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace quennal::text {

namespace {

std::size_t skip_plain(std::string_view text, std::size_t pos);
std::size_t skip_white_space(std::string_view text, std::size_t pos);
char32_t lower_char(std::string_view text, std::size_t begin, std::size_t end, char32_t c);
void lower_ascii_in_place(std::string& text);

}  // namespace

std::string to_lower(std::string_view text) { return normalize(text, true, WhiteSpace::kKeep); }

std::string collapse_white_space(std::string_view text) {
  return normalize(text, false, WhiteSpace::kCollapse);
}

// Copies the text in long runs and rewrites only what changes: runs of
// white space to collapse, and non-ASCII characters whose lower case
// differs. ASCII letters are lowered at the end, all at once.
std::string normalize(std::string_view text, bool lower, WhiteSpace white_space) {
  if (!lower && white_space == WhiteSpace::kKeep) return std::string(text);
  if (white_space != WhiteSpace::kKeep) text = trim_white_space(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[copied, pos) is still to be copied as it stands
  auto copy_up_to = [&](std::size_t end) {
    out.append(text, copied, end - copied);
    copied = end;
  };
  for (std::size_t pos = 0; (pos = skip_plain(text, pos)) < text.size();) {
    std::size_t next = pos;
    const char32_t c = next_char(text, next);
    if (is_white_space(c)) {
      const std::size_t end = skip_white_space(text, next);
      if (white_space == WhiteSpace::kCollapse && (end != next || c != ' ')) {
        copy_up_to(pos);
        out += ' ';
        copied = end;
      }
      pos = end;
      continue;
    }
    if (lower && c >= 0x80) {
      if (c == U'\u0130') {
        // The one character whose lower case is two: i and a combining dot.
        copy_up_to(pos);
        out += "i\u0307";
        copied = next;
      } else if (const char32_t lowered = lower_char(text, pos, next, c); lowered != c) {
        copy_up_to(pos);
        append_utf8(lowered, out);
        copied = next;
      }
    }
    pos = next;
  }
  copy_up_to(text.size());
  if (lower) lower_ascii_in_place(out);
  return out;
}

namespace {

// The first position from pos on that normalize must look at: a byte that
// is neither printable ASCII nor a space, or a space followed by such a byte
// (or by nothing). Checks eight bytes at a time; text.size() when there is
// none.
std::size_t skip_plain(std::string_view text, std::size_t pos) {
  // Seven bytes a step: the eighth only tells whether a space before it
  // stands alone.
  return bytes::find_marked<7>(text, pos, [](std::uint64_t word) {
    const std::uint64_t other = bytes::bytes_below(word, 0x20) | bytes::high_bytes(word);
    const std::uint64_t not_printable = bytes::bytes_below(word, 0x21) | bytes::high_bytes(word);
    return other | (bytes::equal_bytes(word, ' ') & (not_printable >> 8));
  });
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!is_white_space(byte)) return pos;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!is_white_space(next_char(text, next))) return pos;
    pos = next;
  }
  return pos;
}

char32_t simple_lower(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// The characters of one and two bytes, whose lower cases are looked up in a
// table rather than asked of ICU one by one.
constexpr char32_t kTwoByteEnd = 0x800;

const std::array<char32_t, kTwoByteEnd>& two_byte_lower() {
  static const std::array<char32_t, kTwoByteEnd> table = [] {
    std::array<char32_t, kTwoByteEnd> lower;
    for (char32_t c = 0; c < kTwoByteEnd; ++c) lower[c] = simple_lower(c);
    return lower;
  }();
  return table;
}

// Whether the nearest character after pos (before pos) that is not
// case-ignorable is cased.
bool cased_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto c = static_cast<UChar32>(next_char(text, pos));
    if (!u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) return u_hasBinaryProperty(c, UCHAR_CASED);
  }
  return false;
}

bool cased_before(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    const Utf8Sequence sequence = decode_utf8_before(text, pos);
    pos -= sequence.length;
    const auto c = static_cast<UChar32>(sequence.c);
    if (!u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) return u_hasBinaryProperty(c, UCHAR_CASED);
  }
  return false;
}

// The lower case of the character c at text[begin, end): its simple mapping,
// except that capital sigma becomes final sigma after a cased letter and not
// before one, case-ignorable characters between them skipped.
char32_t lower_char(std::string_view text, std::size_t begin, std::size_t end, char32_t c) {
  if (c == U'\u03A3') {
    return cased_before(text, begin) && !cased_after(text, end) ? U'\u03C2' : U'\u03C3';
  }
  return c < kTwoByteEnd ? two_byte_lower()[c] : simple_lower(c);
}

// Bytes of multi-byte characters are 0x80 and above and stay as they are.
void lower_ascii_in_place(std::string& text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
}

}  // namespace

}  // namespace quennal::text
