// The tokens of a text one at a time, by the rules of text::tokenize (runs of
// alphanumeric characters, lower-cased), without a string per token: for
// indexing large document lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quennal::components {

class TokenScanner {
 public:
  explicit TokenScanner(std::string_view text) : text_(text) {}

  // The next token, valid until the next call; nullopt after the last.
  std::optional<std::string_view> next();

 private:
  // piece lower-cased, without copying when it is ASCII and has no upper case.
  std::string_view lowered(std::string_view piece, bool ascii, bool upper);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string lowered_;
};

}  // namespace quennal::components
