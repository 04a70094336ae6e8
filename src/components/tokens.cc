#include "components/tokens.h"

#include <array>

#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::components {

namespace {

constexpr std::array<bool, 128> kAsciiAlphanumeric = [] {
  std::array<bool, 128> table{};
  for (char c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  return table;
}();

bool is_ascii_upper(unsigned char byte) { return byte >= 'A' && byte <= 'Z'; }

}  // namespace

std::optional<std::string_view> TokenScanner::next() {
  const std::size_t size = text_.size();
  auto byte_at = [this](std::size_t pos) { return static_cast<unsigned char>(text_[pos]); };
  // ASCII fast path: skip separators, then take an alphanumeric run.
  while (pos_ < size && byte_at(pos_) < 0x80 && !kAsciiAlphanumeric[byte_at(pos_)]) ++pos_;
  if (pos_ == size) return std::nullopt;
  const std::size_t start = pos_;
  bool upper = false;
  while (pos_ < size && byte_at(pos_) < 0x80 && kAsciiAlphanumeric[byte_at(pos_)]) {
    upper |= is_ascii_upper(byte_at(pos_++));
  }
  std::size_t end = pos_;
  bool ascii = true;
  if (pos_ < size && byte_at(pos_) >= 0x80) {
    // A non-ASCII character before or inside the token: decode the rest of it.
    bool in_token = end > start;
    std::size_t token_start = in_token ? start : size;
    while (pos_ < size) {
      const std::size_t here = pos_;
      const unsigned char byte = byte_at(pos_);
      const bool alphanumeric = byte < 0x80 ? (++pos_, kAsciiAlphanumeric[byte])
                                            : text::is_alphanumeric(text::next_char(text_, pos_));
      if (!alphanumeric) {
        if (in_token) break;
        continue;
      }
      if (!in_token) {
        token_start = here;
        in_token = true;
        upper = false;
      }
      ascii &= byte < 0x80;
      upper |= is_ascii_upper(byte);
      end = pos_;
    }
    if (!in_token) return std::nullopt;
    return lowered(text_.substr(token_start, end - token_start), ascii, upper);
  }
  return lowered(text_.substr(start, end - start), ascii, upper);
}

std::string_view TokenScanner::lowered(std::string_view piece, bool ascii, bool upper) {
  if (ascii && !upper) return piece;
  if (ascii) {
    lowered_.assign(piece);
    for (char& c : lowered_) c = static_cast<char>(is_ascii_upper(c) ? c | 0x20 : c);
  } else {
    lowered_ = text::to_lower(piece);
  }
  return lowered_;
}

}  // namespace quennal::components
