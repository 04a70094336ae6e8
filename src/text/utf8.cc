/*
 * Holds the non-inline UTF-8 routines: backward decoding, the validity check, lossy repair,
 * encoding, and the slow path of decode_utf8. is_valid_utf8 and lossy_utf8 use find_marked with
 * high_bytes to jump to the next byte that needs decoding, so ASCII runs are never decoded one
 * character at a time. decode_rest sets the length of every ill-formed sequence, which lossy_utf8
 * replaces as a whole.
 */
#include "text/utf8.h"

#include "base/bytes.h"

namespace quennal::text {

Utf8Sequence decode_utf8_before(std::string_view text, std::size_t end) {
  // Steps back over at most three continuation bytes, because a character takes at most four
  // bytes.
  std::size_t start = end - 1;
  for (std::size_t back = 0;
       back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  const Utf8Sequence sequence = decode_utf8(text, start);
  // The sequence counts only if it ends exactly at end. For E2 82 AC with end 3, start goes back
  // to 0 and three bytes are decoded, so it is kept. For a stray 82 after ASCII, the result is
  // U+FFFD of length 1.
  if (sequence.valid && start + sequence.length == end) return sequence;
  return {kReplacementChar, 1, false};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0;
       (pos = bytes::find_marked(text, pos, bytes::high_bytes)) < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, pos);
    if (!sequence.valid) return false;
    pos += sequence.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[copied, pos) is well-formed and still to be copied
  for (std::size_t pos = 0;
       (pos = bytes::find_marked(text, pos, bytes::high_bytes)) < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, pos);
    if (!sequence.valid) {
      out.append(text, copied, pos - copied);
      append_utf8(kReplacementChar, out);
      // copied jumps over the whole ill-formed subpart, so it becomes one U+FFFD. For example, a
      // lone C0 takes 1 byte, and E2 82 followed by ASCII takes 2.
      copied = pos + sequence.length;
    }
    pos += sequence.length;
  }
  out.append(text, copied);
  return out;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9 (0xE9): 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
    const char bytes[] = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (c < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | c >> 12),
                          static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
        static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

namespace utf8_detail {

// The lead tells the length and the range of the second byte (narrower after
// E0, ED, F0 and F4: no overlong forms, surrogates or values past U+10FFFF);
// the others are any continuation byte. The sequence ends at the first byte
// out of range.
Utf8Sequence decode_rest(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length;
  // low and high bound only the second byte; the loop resets them to the plain continuation range
  // once that byte is read.
  unsigned char low = 0x80, high = 0xBF;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5 and above, and continuation bytes are never leads: each is one ill-formed byte.
    return {kReplacementChar, 1, false};
  }
  std::size_t taken = 1;
  for (; taken < length && pos + taken < text.size(); ++taken) {
    const auto next = static_cast<unsigned char>(text[pos + taken]);
    if (next < low || next > high) break;
    c = c << 6 | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  // A broken or truncated sequence takes the bytes read so far, its maximal subpart. F0 90 41
  // gives length 2, because 41 is out of range after F0 90.
  if (taken < length) return {kReplacementChar, taken, false};
  return {c, length, true};
}

}  // namespace utf8_detail

}  // namespace quennal::text
