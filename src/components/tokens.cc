#include "components/tokens.h"

#include <array>
#include <bit>
#include <cstring>

#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::components {

namespace {

// Texts are read eight bytes at a time, the first byte lowest in the word.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;

// Up to eight bytes of text from pos, zero past its end.
std::uint64_t load_word(std::string_view text, std::size_t pos) {
  std::uint64_t word = 0;
  if (pos + 8 <= text.size()) {
    std::memcpy(&word, text.data() + pos, 8);
  } else if (pos < text.size()) {
    std::memcpy(&word, text.data() + pos, text.size() - pos);
  }
  return word;
}

// A mask of the n lowest bytes of a word, n at most 8.
constexpr std::uint64_t low_bytes(std::size_t n) {
  return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

// The masks that keep the bytes of a term of n bytes, n at most 16, in the
// two words of its head.
constexpr std::array<std::array<std::uint64_t, 2>, 17> kHeadMasks = [] {
  std::array<std::array<std::uint64_t, 2>, 17> masks{};
  for (std::size_t n = 0; n <= 16; ++n) masks[n] = {low_bytes(n), n > 8 ? low_bytes(n - 8) : 0};
  return masks;
}();

// Bits below position n, n below 64.
std::uint64_t low_bits(int n) { return (std::uint64_t{1} << n) - 1; }

// One bit per byte of a word whose bytes are flagged by their top bit
// (0x80 or 0), the lowest byte's bit first: each flag moves to bit 56 + i.
std::uint64_t byte_bits(std::uint64_t flags) { return ((flags >> 7) * 0x0102040810204080) >> 56; }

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

// The 64 bytes of text from base, one bit per byte, lowest first: those that
// are ASCII letters or digits or not ASCII (what runs of token characters
// are made of), and those not ASCII. Bytes past the text's end are in neither.
struct Block {
  std::uint64_t run_bytes;
  std::uint64_t non_ascii;
};

Block classify_block(std::string_view text, std::size_t base) {
  std::array<std::uint64_t, 8> words;
  std::uint64_t any_high = 0;
  for (std::size_t index = 0; index < words.size(); ++index) {
    words[index] = load_word(text, base + 8 * index);
    any_high |= words[index];
  }
  Block block{0, 0};
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::uint64_t word = words[index];
    block.run_bytes |= byte_bits(alphanumeric_bytes(word) | (word & kHighs)) << (8 * index);
  }
  if ((any_high & kHighs) == 0) return block;  // ASCII only, as most text is
  for (std::size_t index = 0; index < words.size(); ++index) {
    block.non_ascii |= byte_bits(words[index] & kHighs) << (8 * index);
  }
  return block;
}

// text with its ASCII capitals lowered.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  return lowered;
}

}  // namespace

TermKey term_key(std::string_view term) {
  const std::uint64_t first = load_word(term, 0);
  const std::uint64_t second = load_word(term, 8);
  std::uint64_t folded = fold_head(first, second);
  for (std::size_t pos = 16; pos < term.size(); pos += 8) {
    folded = folded * kRestFactor ^ load_word(term, pos);
  }
  return {{first, second}, static_cast<std::uint32_t>(term.size()), finish_hash(folded)};
}

// Runs of letters, digits and non-ASCII bytes come from the bits of 64-byte
// blocks. A run of ASCII only is a token as it stands; one with non-ASCII
// bytes is decoded character by character, since some of those characters
// are separators and the rest need Unicode lower-casing.
void TokenList::scan(std::string_view text) {
  keys_.clear();
  long_texts_.clear();
  std::size_t base = 0;
  Block block = classify_block(text, base);
  for (;;) {
    while (block.run_bytes == 0) {
      base += 64;
      if (base >= text.size()) return;
      block = classify_block(text, base);
    }
    const int first = std::countr_zero(block.run_bytes);
    const std::size_t start = base + static_cast<std::size_t>(first);
    std::uint64_t ends = ~block.run_bytes & ~low_bits(first);
    std::uint64_t run_non_ascii = 0;
    while (ends == 0) {  // the run goes on in the next block
      run_non_ascii |= block.non_ascii & block.run_bytes;
      base += 64;
      block = classify_block(text, base);
      ends = ~block.run_bytes;
    }
    const int last = std::countr_zero(ends);
    run_non_ascii |= block.non_ascii & block.run_bytes & low_bits(last);
    block.run_bytes &= ~low_bits(last);
    const std::size_t end = base + static_cast<std::size_t>(last);
    if (run_non_ascii == 0) {
      add_ascii(text, start, end);
    } else {
      add_decoded(text.substr(start, end - start));
    }
  }
}

void TokenList::add_ascii(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t size = end - start;
  if (size > 16) {
    add_lowered(ascii_lower(text.substr(start, size)));
    return;
  }
  const std::uint64_t first = lower_ascii(load_word(text, start)) & kHeadMasks[size][0];
  const std::uint64_t second = lower_ascii(load_word(text, start + 8)) & kHeadMasks[size][1];
  keys_.push_back({{first, second}, static_cast<std::uint32_t>(size), finish_hash(fold_head(first, second))});
}

// A run's bounds are ASCII bytes, so no character crosses them.
void TokenList::add_decoded(std::string_view run) {
  std::size_t start = 0;
  bool in_token = false, ascii = true;
  auto close_token = [&](std::size_t end) {
    const std::string_view token = run.substr(start, end - start);
    add_lowered(ascii ? std::string_view(ascii_lower(token)) : std::string_view(text::to_lower(token)));
  };
  for (std::size_t pos = 0; pos < run.size();) {
    const std::size_t here = pos;
    const auto byte = static_cast<unsigned char>(run[pos]);
    const bool alphanumeric = text::is_alphanumeric(text::next_char(run, pos));
    if (!alphanumeric) {
      if (in_token) close_token(here);
      in_token = false;
      continue;
    }
    if (!in_token) {
      start = here;
      in_token = true;
      ascii = true;
    }
    ascii &= byte < 0x80;
  }
  if (in_token) close_token(run.size());
}

void TokenList::add_lowered(std::string_view token) {
  keys_.push_back(term_key(token));
  if (token.size() > 16) long_texts_ += token;
}

}  // namespace quennal::components
