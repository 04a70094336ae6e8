#include "llm-gateway/utf8.h"

#include <cstddef>

namespace quennal::llm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // bytes taken, at least 1
  bool valid;
};

// The sequence starting at bytes[at]: a whole well-formed character, or
// else the longest prefix that could have begun one (replaced as a unit).
Sequence next_sequence(std::string_view bytes, std::size_t at) {
  auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t taken = 1;
  while (taken < length && at + taken < bytes.size()) {
    auto next = static_cast<unsigned char>(bytes[at + taken]);
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return {taken, taken == length};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    Sequence sequence = next_sequence(bytes, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Sequence sequence = next_sequence(bytes, at);
    if (sequence.valid) text.append(bytes.substr(at, sequence.length));
    else text += kReplacement;
    at += sequence.length;
  }
  return text;
}

}  // namespace quennal::llm
