// The tokens of a text one at a time, by the rules of text::tokenize (runs of
// alphanumeric characters, lower-cased), without a string per token and with
// each token's key already made: for indexing large document lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quennal::components {

// What a term table compares first: the term's first 16 bytes, zero past its
// end, its size, and a hash of all of its bytes. Terms of at most 16 bytes are
// equal exactly when their heads and sizes are.
struct TermKey {
  std::uint64_t head[2];
  std::uint32_t size;
  std::uint32_t hash;
};

// The key of a lower-cased term.
TermKey term_key(std::string_view term);

struct Token {
  std::string_view text;  // lower-cased
  TermKey key;            // term_key(text)
};

class TokenScanner {
 public:
  explicit TokenScanner(std::string_view text) : text_(text) {}

  // The next token, its text valid until the next call; nullopt after the last.
  std::optional<Token> next();

 private:
  // The token at or after pos_ when the ASCII-only scan meets a non-ASCII byte.
  std::optional<Token> next_decoding();
  // The key and lower-cased text of an ASCII token of at most 16 bytes.
  Token short_ascii(std::size_t start, std::size_t end);
  // piece lower-cased into lowered_, with its key.
  Token lowered(std::string_view piece, bool ascii);

  std::string_view text_;
  std::size_t pos_ = 0;
  char head_[16];         // the text of the last short ASCII token
  std::string lowered_;   // the text of the last other token
};

}  // namespace quennal::components
