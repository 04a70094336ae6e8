#include "text/tokenizer.h"

#include <array>
#include <bit>

#include "base/bytes.h"
#include "base/hash.h"
#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::text {

namespace {

using bytes::kHighs;
using bytes::kOnes;
using bytes::load_word;
using bytes::low_bytes;

// The masks that keep the bytes of a term of n bytes, n at most 16, in the
// two words of its head.
constexpr std::array<std::array<std::uint64_t, 2>, 17> kHeadMasks = [] {
  std::array<std::array<std::uint64_t, 2>, 17> masks{};
  for (std::size_t n = 0; n <= 16; ++n) masks[n] = {low_bytes(n), n > 8 ? low_bytes(n - 8) : 0};
  return masks;
}();

// Bits below position n, n below 64.
std::uint64_t low_bits(int n) { return (std::uint64_t{1} << n) - 1; }

// Marks the ASCII letters and digits of word.
std::uint64_t alphanumeric_bytes(std::uint64_t word) {
  const std::uint64_t ascii = word & ~kHighs;
  return (bytes::bytes_within(ascii | kOnes * 0x20, 'a', 'z') |
          bytes::bytes_within(ascii, '0', '9')) &
         ~word;
}

// word with its ASCII capitals lowered.
std::uint64_t lower_ascii(std::uint64_t word) {
  return word | (bytes::bytes_within(word & ~kHighs, 'A', 'Z') & ~word) >> 2;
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
    block.run_bytes |= bytes::mark_bits(alphanumeric_bytes(word) | (word & kHighs)) << (8 * index);
  }
  if ((any_high & kHighs) == 0) return block;  // ASCII only, as most text is
  for (std::size_t index = 0; index < words.size(); ++index) {
    block.non_ascii |= bytes::mark_bits(words[index] & kHighs) << (8 * index);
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

std::vector<std::string> tokenize(std::string_view text) {
  TokenList tokens;
  tokens.scan(text);
  std::vector<std::string> strings;
  strings.reserve(tokens.size());
  tokens.for_each([&](const TermKey&, std::string_view token) { strings.emplace_back(token); });
  return strings;
}

TermKey term_key(std::string_view term) {
  return {{load_word(term, 0), load_word(term, 8)}, term.size(), hash_text(term)};
}

TermFilter::TermFilter(std::span<const std::string> terms) {
  for (const std::string& term : terms) {
    const std::size_t bit = slot(load_word(term, 0), term.size());
    bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

// Runs of letters, digits and non-ASCII bytes come from the bits of 64-byte
// blocks. A run of ASCII only is a token as it stands; one with non-ASCII
// bytes is decoded character by character, since some of those characters
// are separators and the rest need Unicode lower-casing.
void TokenList::scan(std::string_view text, const TermFilter* filter) {
  filter_ = filter;
  count_ = 0;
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
  ++count_;
  const std::uint64_t first = lower_ascii(load_word(text, start)) & kHeadMasks[size][0];
  if (filter_ && !filter_->may_hold(first, size)) return;
  const std::uint64_t second = lower_ascii(load_word(text, start + 8)) & kHeadMasks[size][1];
  keys_.push_back({{first, second}, size, hash_short_text(first, second, size)});
}

// A run's bounds are ASCII bytes, so no character crosses them.
void TokenList::add_decoded(std::string_view run) {
  std::size_t start = 0;
  bool in_token = false, ascii = true;
  auto close_token = [&](std::size_t end) {
    const std::string_view token = run.substr(start, end - start);
    add_lowered(ascii ? std::string_view(ascii_lower(token)) : std::string_view(to_lower(token)));
  };
  for (std::size_t pos = 0; pos < run.size();) {
    const std::size_t here = pos;
    const auto byte = static_cast<unsigned char>(run[pos]);
    const bool alphanumeric = is_alphanumeric(next_char(run, pos));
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
  ++count_;
  if (filter_ && !filter_->may_hold(load_word(token, 0), token.size())) return;
  keys_.push_back(term_key(token));
  if (token.size() > 16) long_texts_ += token;
}

}  // namespace quennal::text
