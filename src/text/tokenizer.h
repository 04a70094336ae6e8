// The one tokenizer: the lower-cased runs of alphanumeric characters of a
// text. Indexing scans into a TokenList, which makes each token a term key
// without a string per token; queries and the rest take strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quennal::text {

// The lower-cased runs of alphanumeric characters, in order, repeats kept:
// "Hello, World! 42x" gives hello, world, 42x.
std::vector<std::string> tokenize(std::string_view text);

// What a term table compares first: the term's first 16 bytes, zero past its
// end, its size, and its hash_text. Terms of at most 16 bytes are equal
// exactly when their heads and sizes are.
struct TermKey {
  std::uint64_t head[2];
  std::size_t size;
  std::uint64_t hash;
};

// The key of a lower-cased term.
TermKey term_key(std::string_view term);

// A cheap first test of tokens against a fixed set of terms: a token it
// rules out is none of them, one it lets through may be. A table of bits by
// each term's first bytes and size; a crafted text can at worst make every
// token pass, which costs only the time of keying them all.
class TermFilter {
 public:
  explicit TermFilter(std::span<const std::string> terms);

  // Whether a token whose key has this first head word and size may be one
  // of the terms.
  bool may_hold(std::uint64_t first_word, std::size_t size) const {
    const std::size_t bit = slot(first_word, size);
    return (bits_[bit / 64] >> (bit % 64)) & 1;
  }

 private:
  static std::size_t slot(std::uint64_t first_word, std::size_t size) {
    return static_cast<std::size_t>(((first_word ^ size) * 0x9e3779b97f4a7c15) >> 52);
  }

  std::array<std::uint64_t, 64> bits_{};
};

// The tokens of one text, in order, as keys. A token of at most 16 bytes is
// its key's head; longer ones keep their texts in the list.
class TokenList {
 public:
  // Replaces the list with the tokens of text. With a filter, the list
  // counts every token but keys only those the filter lets through.
  void scan(std::string_view text, const TermFilter* filter = nullptr);

  // The number of tokens, those filtered out included.
  std::size_t size() const { return count_; }
  // The keys of the tokens kept, in order.
  const std::vector<TermKey>& keys() const { return keys_; }

  // Calls visit(key, text) for each token kept, in order; text is
  // lower-cased and lives as long as the list is left unchanged.
  template <typename Visit>
  void for_each(Visit visit) const;

 private:
  // Adds the ASCII letters and digits text[start, end).
  void add_ascii(std::string_view text, std::size_t start, std::size_t end);
  // Adds the tokens of a run of letters, digits and non-ASCII bytes that
  // holds some non-ASCII ones, character by character.
  void add_decoded(std::string_view run);
  // Adds a lower-cased token.
  void add_lowered(std::string_view token);

  const TermFilter* filter_ = nullptr;  // while scanning
  std::size_t count_ = 0;
  std::vector<TermKey> keys_;
  std::string long_texts_;  // tokens of more than 16 bytes, end to end
};

template <typename Visit>
void TokenList::for_each(Visit visit) const {
  std::size_t long_start = 0;
  for (const TermKey& key : keys_) {
    if (key.size <= 16) {
      visit(key, std::string_view(reinterpret_cast<const char*>(key.head), key.size));
    } else {
      visit(key, std::string_view(long_texts_).substr(long_start, key.size));
      long_start += key.size;
    }
  }
}

}  // namespace quennal::text
