// The one tokenizer: the lower-cased runs of alphanumeric characters of a
// text. Indexing scans into a TokenList, which makes each token a term key
// without a string per token; queries and the rest take strings.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The tokens of one text, in order, as keys. A token of at most 16 bytes is
// its key's head; longer ones keep their texts in the list.
class TokenList {
 public:
  // Replaces the list with the tokens of text.
  void scan(std::string_view text);

  std::size_t size() const { return keys_.size(); }
  const std::vector<TermKey>& keys() const { return keys_; }

  // Calls visit(key, text) for each token in order; text is lower-cased and
  // lives as long as the list is left unchanged.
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
