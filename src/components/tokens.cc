#include "components/tokens.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::components {

namespace {

// Texts are read eight bytes at a time, the first byte lowest in the word.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;

// Up to eight bytes of text from pos (at most text.size()), zero past its end.
std::uint64_t load_word(std::string_view text, std::size_t pos) {
  std::uint64_t word = 0;
  if (pos + 8 <= text.size()) {
    std::memcpy(&word, text.data() + pos, 8);
  } else {
    std::memcpy(&word, text.data() + pos, text.size() - pos);
  }
  return word;
}

// A mask of the n lowest bytes of a word, n at most 8.
std::uint64_t low_bytes(std::size_t n) { return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1; }

// 0x80 in each byte of word that lies in [lo, hi]; word's bytes are below
// 0x80, so no sum carries into the next byte.
constexpr std::uint64_t bytes_within(std::uint64_t word, unsigned char lo, unsigned char hi) {
  return (word + kOnes * (0x80 - lo)) & ~(word + kOnes * (0x7F - hi)) & kHighs;
}

// 0x80 in each byte of word that is an ASCII letter or digit.
std::uint64_t alphanumeric_bytes(std::uint64_t word) {
  const std::uint64_t ascii = word & ~kHighs;
  return (bytes_within(ascii | kOnes * 0x20, 'a', 'z') | bytes_within(ascii, '0', '9')) & ~word;
}

// word with its ASCII capitals lowered.
std::uint64_t lower_ascii(std::uint64_t word) {
  return word | (bytes_within(word & ~kHighs, 'A', 'Z') & ~word) >> 2;
}

// The hash of a term: its head words folded together, then any further words
// folded in, then multiplied so that every byte reaches the top half.
constexpr std::uint64_t kHeadFactor = 0x9E3779B97F4A7C15, kRestFactor = 0xC2B2AE3D27D4EB4F,
                        kFinalFactor = 0xFF51AFD7ED558CCD;

std::uint64_t fold_head(std::uint64_t first, std::uint64_t second) { return first * kHeadFactor ^ second; }

std::uint32_t finish_hash(std::uint64_t folded) {
  return static_cast<std::uint32_t>((folded * kFinalFactor) >> 32);
}

}  // namespace

TermKey term_key(std::string_view term) {
  const std::uint64_t first = load_word(term, 0);
  const std::uint64_t second = term.size() > 8 ? load_word(term, 8) : 0;
  std::uint64_t folded = fold_head(first, second);
  for (std::size_t pos = 16; pos < term.size(); pos += 8) {
    folded = folded * kRestFactor ^ load_word(term, pos);
  }
  return {{first, second}, static_cast<std::uint32_t>(term.size()), finish_hash(folded)};
}

// Mostly ASCII text goes eight bytes at a time: skip to the first letter,
// digit or non-ASCII byte, then to the end of the letters and digits. A
// token next to a non-ASCII byte is taken again character by character.
std::optional<Token> TokenScanner::next() {
  for (;; pos_ += 8) {
    if (pos_ >= text_.size()) {
      pos_ = text_.size();
      return std::nullopt;
    }
    const std::uint64_t word = load_word(text_, pos_);
    const std::uint64_t stops = alphanumeric_bytes(word) | (word & kHighs);
    if (stops != 0) {
      pos_ += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
      break;
    }
  }
  const std::size_t start = pos_;
  std::size_t end = start;
  // Words past the end of the text read as zero bytes, which end a token.
  for (;; end += 8) {
    const std::uint64_t others = ~alphanumeric_bytes(load_word(text_, end)) & kHighs;
    if (others != 0) {
      end += static_cast<std::size_t>(std::countr_zero(others)) / 8;
      break;
    }
  }
  if (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) return next_decoding();
  pos_ = end;
  if (end - start <= 16) return short_ascii(start, end);
  return lowered(text_.substr(start, end - start), true);
}

std::optional<Token> TokenScanner::next_decoding() {
  std::optional<std::size_t> start;
  std::size_t end = pos_;
  bool ascii = true;
  while (pos_ < text_.size()) {
    const std::size_t here = pos_;
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (!text::is_alphanumeric(text::next_char(text_, pos_))) {
      if (start) break;
      continue;
    }
    if (!start) start = here;
    ascii &= byte < 0x80;
    end = pos_;
  }
  if (!start) return std::nullopt;
  return lowered(text_.substr(*start, end - *start), ascii);
}

Token TokenScanner::short_ascii(std::size_t start, std::size_t end) {
  const std::size_t size = end - start;
  const std::uint64_t first = lower_ascii(load_word(text_, start)) & low_bytes(size);
  const std::uint64_t second = size > 8 ? lower_ascii(load_word(text_, start + 8)) & low_bytes(size - 8) : 0;
  std::memcpy(head_, &first, 8);
  std::memcpy(head_ + 8, &second, 8);
  return {std::string_view(head_, size),
          {{first, second}, static_cast<std::uint32_t>(size), finish_hash(fold_head(first, second))}};
}

Token TokenScanner::lowered(std::string_view piece, bool ascii) {
  if (ascii) {
    lowered_.assign(piece);
    for (char& c : lowered_) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  } else {
    lowered_ = text::to_lower(piece);
  }
  return {lowered_, term_key(lowered_)};
}

}  // namespace quennal::components
