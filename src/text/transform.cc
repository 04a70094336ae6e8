#include "text/transform.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/internal_fault.h"
#include "text/unicode.h"

namespace quennal::text {

namespace {

bool is_printable_ascii(char byte);
std::size_t skip_printable_ascii(std::string_view text, std::size_t pos);
std::size_t skip_white_space(std::string_view text, std::size_t pos);
std::size_t skip_non_white_space(std::string_view text, std::size_t pos);
bool needs_icu_mapping(char32_t c);
char32_t lower_char(std::string_view text, std::size_t begin, std::size_t end, char32_t c);
void append_utf8(char32_t c, std::string& out);
void append_icu_lower(std::string_view text, std::string& out);
void lower_ascii_in_place(std::string& text);

}  // namespace

std::string to_lower(std::string_view text) { return normalize(text, true, WhiteSpace::kKeep); }

std::string collapse_white_space(std::string_view text) {
  return normalize(text, false, WhiteSpace::kCollapse);
}

// Copies the text in long runs and rewrites only what changes: white space
// to collapse or trim, and non-ASCII characters whose lower case differs.
// ASCII letters are lowered at the end, all at once.
//
// Lower-casing never turns white space into anything else or anything else
// into white space, and White_Space characters are neither cased nor
// case-ignorable, so they bound the context of final sigma: a piece between
// them that needs ICU goes to it alone.
std::string normalize(std::string_view text, bool lower, WhiteSpace white_space) {
  if (!lower && white_space == WhiteSpace::kKeep) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = white_space == WhiteSpace::kKeep ? 0 : skip_white_space(text, 0);
  std::size_t copied = pos;  // text[copied, pos) is still to be copied as it stands
  auto copy_up_to = [&](std::size_t end) {
    out.append(text, copied, end - copied);
    copied = end;
  };
  // Where the current piece starts in text, and where its output starts.
  std::size_t piece = pos, piece_out = 0;
  auto start_piece = [&](std::size_t at) {
    pos = piece = at;
    piece_out = out.size() + (piece - copied);
  };
  while ((pos = skip_printable_ascii(text, pos)) < text.size()) {
    if (text[pos] == ' ' && pos + 1 < text.size() && is_printable_ascii(text[pos + 1])) {
      start_piece(pos + 1);  // one space between pieces stays in every mode
      continue;
    }
    std::size_t next = pos;
    const char32_t c = next_char(text, next);
    if (is_white_space(c)) {
      const std::size_t end = skip_white_space(text, pos);
      if (end == text.size() && white_space != WhiteSpace::kKeep) {
        copy_up_to(pos);
        copied = end;
      } else if (white_space == WhiteSpace::kCollapse && (end != pos + 1 || text[pos] != ' ')) {
        copy_up_to(pos);
        out += ' ';
        copied = end;
      }
      start_piece(end);
      continue;
    }
    if (lower && c >= 0x80) {
      if (needs_icu_mapping(c)) {
        if (copied <= piece) {
          copy_up_to(piece);
        } else {
          out.resize(piece_out);
        }
        pos = skip_non_white_space(text, piece);
        append_icu_lower(text.substr(piece, pos - piece), out);
        copied = pos;
        continue;
      }
      const char32_t lowered = lower_char(text, pos, next, c);
      if (lowered != c) {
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

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t token_start = 0;
  bool in_token = false;
  auto close_token = [&](std::size_t end) {
    tokens.push_back(to_lower(text.substr(token_start, end - token_start)));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const bool alnum = is_alphanumeric(next_char(text, pos));
    if (!alnum && in_token) close_token(start);
    if (alnum && !in_token) token_start = start;
    in_token = alnum;
  }
  if (in_token) close_token(text.size());
  return tokens;
}

namespace {

// 0x21 to 0x7F: ASCII that is neither white space nor a control character
// below the space.
bool is_printable_ascii(char byte) { return static_cast<unsigned char>(byte - 0x21) < 0x5F; }

// The first position from pos on whose byte is not printable ASCII,
// checking eight bytes at a time; text.size() when there is none.
std::size_t skip_printable_ascii(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // The lowest flagged byte is exact (borrows only run upwards).
    const std::uint64_t other = ((word - kOnes * 0x21) | word) & kHighs;
    if (other != 0) return pos + static_cast<std::size_t>(std::countr_zero(other)) / 8;
  }
  while (pos < text.size() && is_printable_ascii(text[pos])) ++pos;
  return pos;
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
    if (!is_white_space(next_non_ascii_char(text, next))) return pos;
    pos = next;
  }
  return pos;
}

std::size_t skip_non_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (is_white_space(next_char(text, next))) return pos;
    pos = next;
  }
  return pos;
}

// Whether ICU must map the character, with its piece as context: U+0130
// becomes two characters, and U+FFFD also stands for bytes that are not
// valid UTF-8. Every other character has a one-character full mapping.
bool needs_icu_mapping(char32_t c) { return c == U'\u0130' || c == U'\uFFFD'; }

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
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto offset = static_cast<std::int32_t>(pos);
  while (offset > 0) {
    UChar32 c;
    U8_PREV_OR_FFFD(bytes, 0, offset, c);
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

void append_utf8(char32_t c, std::string& out) {
  char bytes[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  out.append(bytes, static_cast<std::size_t>(length));
}

void append_icu_lower(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  auto capacity = static_cast<std::int32_t>(text.size() + text.size() / 2 + 16);
  for (;;) {
    out.resize(start + static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = icu::CaseMap::utf8ToLower(
        "", 0, text.data(), static_cast<std::int32_t>(text.size()), out.data() + start, capacity,
        nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = length;
      continue;
    }
    if (U_FAILURE(status)) throw InternalFault("lower-case mapping failed");
    out.resize(start + static_cast<std::size_t>(length));
    return;
  }
}

// Bytes of multi-byte characters are 0x80 and above and stay as they are.
void lower_ascii_in_place(std::string& text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
}

}  // namespace

}  // namespace quennal::text
