// A pull parser over JSON text, and the one-call reader built on it.
//
// The parser never builds more than the caller asks for: a typed reader
// walks objects key by key and arrays element by element, and only values
// read with read_value() become Values. Every error is one line: a
// description, then " at line L column C", where the column counts the bytes
// of the line up to and including the point where the parser stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quennal::json {

class Error {
 public:
  Error(std::string description, std::size_t line, std::size_t column)
      : description_(std::move(description)), line_(line), column_(column) {}

  const std::string& description() const { return description_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // "{description} at line {line} column {column}"
  std::string message() const;

 private:
  std::string description_;
  std::size_t line_;
  std::size_t column_;
};

// Reads exactly one JSON value, optionally surrounded by whitespace.
std::expected<Value, Error> parse(std::string_view text);

// Containers nest at most this deep; deeper input is "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

class Parser {
 public:
  // What the next value starts with.
  enum class Next { kNull, kBool, kNumber, kString, kArray, kObject };

  explicit Parser(std::string_view text) : text_(text) {}

  // Skips whitespace and classifies the next value without consuming it.
  std::expected<Next, Error> peek();

  // Consumes a null when one comes next; true when it did.
  std::expected<bool, Error> take_null();
  std::expected<bool, Error> read_bool();
  // The next number as an unsigned, signed or floating Value.
  std::expected<Value, Error> read_number();
  // The next string, unescaped. The view lives until the next call.
  std::expected<std::string_view, Error> read_string();

  // Objects: begin_object(), then next_key() until it yields nullopt (the
  // closing brace). After each key the caller consumes exactly one value.
  std::expected<void, Error> begin_object();
  std::expected<std::optional<std::string_view>, Error> next_key();
  // Arrays: begin_array(), then next_element() until false; after each true
  // the caller consumes exactly one value.
  std::expected<void, Error> begin_array();
  std::expected<bool, Error> next_element();

  std::expected<Value, Error> read_value();
  // Consumes the next value without building it: accepts and rejects exactly
  // what read_value() does, with the same error at the same position.
  std::expected<void, Error> skip_value();
  // Succeeds when only whitespace remains, else "trailing characters".
  std::expected<void, Error> finish();

  // An error at the current position.
  Error error(std::string description) const;
  // Consumes the next value and reports it as "invalid type: {what it is},
  // expected {expected}".
  Error invalid_type(std::string_view expected);
  // Describes a value already read, as invalid_type and its kin name it:
  // "integer `5`", "string \"a\"", "sequence", ...
  static std::string describe(const Value& value);

 private:
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  Error error_at_next(std::string description) const;
  Error eof_error(std::string_view what) const;
  std::expected<void, Error> enter();
  std::expected<void, Error> expect_literal(std::string_view literal);
  // The text of a number, checked for syntax and consumed.
  struct NumberText {
    std::size_t start;
    bool negative = false;
    bool is_float = false;
    bool has_exponent = false;
    bool negative_exponent = false;
  };
  std::expected<NumberText, Error> scan_number();
  std::expected<Value, Error> convert_number(const NumberText& number) const;
  std::expected<void, Error> skip_number();
  std::expected<std::string_view, Error> read_escaped_string(std::size_t start);
  std::expected<unsigned, Error> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool after_open_ = false;
  std::string scratch_;
  // Containers being read by read_value() collect their elements here, each
  // above its parent's, and take them with one exact allocation when they close.
  std::vector<Value> element_stack_;
  std::vector<Object::Member> member_stack_;
};

}  // namespace quennal::json
