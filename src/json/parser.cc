/*
 * Implements a pull parser that walks JSON text with one byte offset, pos_. peek() classifies the
 * next value without consuming it, and a typed reader, read_value() or skip_value() then consumes
 * it. Objects and arrays are driven by begin_object()/next_key() and begin_array()/next_element(),
 * which share depth_ and after_open_, so exactly one value must be consumed after each key or true
 * element before the next call. Strings without escapes come back as views into the input; escaped
 * ones are decoded into scratch_, whose view lasts only until scratch_ is next written. Line and
 * column are computed from pos_ only when an error is built.
 */
#include "json/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/bytes.h"
#include "base/excerpt.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace quennal::json {

std::string Error::message() const {
  return description_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::expected<Value, Error> parse(std::string_view text) {
  Parser parser(text);
  auto value = parser.read_value();
  if (!value) return value;
  if (auto done = parser.finish(); !done) return std::unexpected(done.error());
  return value;
}

namespace {

// The first position from pos on that is not printable ASCII other than
// quote and backslash, checking eight bytes at a time; text.size() when
// there is none.
std::size_t skip_plain_ascii(std::string_view text, std::size_t pos) {
  return bytes::find_marked(text, pos, [](std::uint64_t word) {
    return bytes::equal_bytes(word, '"') | bytes::equal_bytes(word, '\\') |
           bytes::bytes_below(word, 0x20) | bytes::high_bytes(word);
  });
}

using ascii::is_digit;

// The first position from pos on that a string needs to look at: a quote,
// a backslash, a control byte, or a byte that starts no valid UTF-8
// sequence; text.size() when there is none.
std::size_t skip_plain(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (;;) {
    pos = skip_plain_ascii(text, pos);
    // An ASCII stop byte (quote, backslash or control byte) ends the scan here; a high byte starts
    // a run of multi-byte characters that must be validated one sequence at a time.
    if (pos == text.size() || byte(pos) < 0x80) return pos;
    do {  // a run of multi-byte characters
      const std::size_t length = text::valid_utf8_length(text, pos);
      // A byte that starts no valid sequence, or a sequence cut off by the end of the text, stops
      // the scan at its first byte so the caller reports it there.
      if (length == 0) return pos;
      pos += length;
    } while (pos < text.size() && byte(pos) >= 0x80);
  }
}

// Writes text as a double-quoted literal with escapes, for error messages.
std::string quoted(std::string_view text) {
  // Only these five characters are escaped; any other byte, including other control bytes, is
  // copied as it is.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Error Parser::error(std::string description) const {
  // Clamps the end so the newline count never reads past the text.
  std::size_t end = std::min(pos_, text_.size());
  // Lines are one plus the newlines before the stop. For "a\nbc" with pos_ 3, the line is 2 and
  // the newline at index 1 makes the line start at 2, so the column is 1.
  std::size_t line = 1 + std::count(text_.begin(), text_.begin() + end, '\n');
  // When end is 0 the search starts at index 0 and can find a newline there. That newline is not
  // before end, so the next line treats it as no newline and the column stays 0.
  std::size_t line_start = text_.rfind('\n', end == 0 ? 0 : end - 1);
  line_start = (line_start == std::string_view::npos || line_start >= end) ? 0 : line_start + 1;
  return Error(std::move(description), line, end - line_start);
}

// Works on a copy advanced by one byte, so the column includes the offending byte: an unexpected x
// at the start of the text is column 1, not 0.
Error Parser::error_at_next(std::string description) const {
  Parser at_next = *this;
  if (!at_next.at_end()) ++at_next.pos_;
  return at_next.error(std::move(description));
}

Error Parser::eof_error(std::string_view what) const {
  return error("EOF while parsing " + std::string(what));
}

// Only the first byte is examined, so "nul" is classed as kNull and fails later in expect_literal.
std::expected<Parser::Next, Error> Parser::peek() {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a value"));
  switch (text_[pos_]) {
    case 'n': return Next::kNull;
    case 't':
    case 'f': return Next::kBool;
    case '"': return Next::kString;
    case '[': return Next::kArray;
    case '{': return Next::kObject;
    default:
      // A leading '+' or '.', as in "+1" or ".5", is not a number start and falls through to
      // "expected value".
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Next::kNumber;
      return std::unexpected(error_at_next("expected value"));
  }
}

// Consumes the literal byte by byte. A wrong byte is reported at that byte and a truncated literal
// such as "tr" at the end is an EOF error. Bytes after a complete literal, as in "nullx", are left
// for the caller.
std::expected<void, Error> Parser::expect_literal(std::string_view literal) {
  for (char c : literal) {
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (text_[pos_] != c) return std::unexpected(error_at_next("expected ident"));
    ++pos_;
  }
  return {};
}

// Returns false after consuming only whitespace, leaving the non-null value for the caller's
// reader.
std::expected<bool, Error> Parser::take_null() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Next::kNull) return false;
  if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
  return true;
}

std::expected<bool, Error> Parser::read_bool() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  // invalid_type consumes the wrong value so that its error can name what was found.
  if (*next != Next::kBool) return std::unexpected(invalid_type("a boolean"));
  bool value = text_[pos_] == 't';
  if (auto ok = expect_literal(value ? "true" : "false"); !ok) return std::unexpected(ok.error());
  return value;
}

std::expected<Value, Error> Parser::read_number() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Next::kNumber) return std::unexpected(invalid_type("a number"));
  auto number = scan_number();
  if (!number) return std::unexpected(number.error());
  return convert_number(*number);
}

// Checks the JSON number grammar while advancing pos_: an optional minus, then a lone 0 or a run
// of digits, then an optional fraction and an optional exponent. "01" fails at the 1, "1." at the
// end of the text is an EOF error, and "1.e5" fails at the e.
std::expected<Parser::NumberText, Error> Parser::scan_number() {
  NumberText number{.start = pos_};
  number.negative = text_[pos_] == '-';
  if (number.negative) ++pos_;
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return std::unexpected(error_at_next("invalid number"));
  }
  if (!at_end() && text_[pos_] == '.') {
    number.is_float = true;
    ++pos_;
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.is_float = true;
    number.has_exponent = true;
    ++pos_;
    // The exponent sign is optional; only '-' sets negative_exponent, which convert_number uses to
    // tell underflow from overflow.
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      number.negative_exponent = text_[pos_] == '-';
      ++pos_;
    }
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  return number;
}

// The number just scanned, which ends at pos_.
std::expected<Value, Error> Parser::convert_number(const NumberText& number) const {
  const char* first = text_.data() + number.start;
  const char* last = text_.data() + pos_;
  if (!number.is_float) {
    std::uint64_t magnitude = 0;
    auto digits = first + (number.negative ? 1 : 0);
    auto [end, ec] = std::from_chars(digits, last, magnitude);
    if (ec == std::errc()) {
      if (!number.negative) return Value(magnitude);
      // A magnitude that from_chars could not hold, such as 18446744073709551616, skips both
      // returns and is read as a double below, here 1.8446744073709552e19.
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return Value(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    // Integers beyond 64 bits are read as floating-point numbers.
  }
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // An out-of-range result with a negative exponent, as in 1e-400, is taken as underflow to a zero
  // with the number's sign. Any other, as in 1e400 or an integer hundreds of digits long, is an
  // error.
  if (ec == std::errc::result_out_of_range) {
    if (!number.negative_exponent) return std::unexpected(error("number out of range"));
    value = number.negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  return Value(value);
}

// The fast path returns a view into the input itself when the first stop byte is the closing
// quote. A backslash or control byte hands the string to read_escaped_string, which reports the
// control byte itself; any other stop is a byte starting no valid UTF-8 sequence.
std::expected<std::string_view, Error> Parser::read_string() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Next::kString) return std::unexpected(invalid_type("a string"));
  // start is the first byte after the opening quote, so the returned view excludes both quotes.
  const std::size_t start = ++pos_;
  pos_ = skip_plain(text_, pos_);
  if (at_end()) return std::unexpected(eof_error("a string"));
  const auto c = static_cast<unsigned char>(text_[pos_]);
  if (c == '"') {
    ++pos_;
    return text_.substr(start, pos_ - 1 - start);
  }
  if (c == '\\' || c < 0x20) return read_escaped_string(start);
  return std::unexpected(error_at_next("invalid unicode code point"));
}

// On entry start is the first content byte and pos_ is the first stop byte after it. The bytes
// before pos_ are copied, then plain runs and escapes alternate until the closing quote.
std::expected<std::string_view, Error> Parser::read_escaped_string(std::size_t start) {
  // Decoding never lengthens a string, so the rest of the text bounds it:
  // reserving that spares regrowing a long string, and pages never written
  // are never touched.
  scratch_.reserve(text_.size() - start);
  // Replaces whatever an earlier string left in scratch_.
  scratch_.assign(text_.substr(start, pos_ - start));
  while (true) {
    const std::size_t run = pos_;
    pos_ = skip_plain(text_, pos_);
    scratch_.append(text_.substr(run, pos_ - run));
    if (at_end()) break;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      return std::unexpected(
          error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) return std::unexpected(error_at_next("invalid unicode code point"));
    ++pos_;  // the backslash
    if (at_end()) return std::unexpected(eof_error("a string"));
    char escape = text_[pos_++];
    switch (escape) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto unit = read_hex4();
        if (!unit) return std::unexpected(unit.error());
        unsigned code_point = *unit;
        // A low surrogate with no high surrogate before it is rejected.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(code_point, scratch_);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
  return std::unexpected(eof_error("a string"));
}

// Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. Each byte is consumed
// before it is checked, so a bad digit is reported with the column including it.
std::expected<unsigned, Error> Parser::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(eof_error("a string"));
    char c = text_[pos_++];
    const std::optional<unsigned> digit = ascii::hex_digit(c);
    if (!digit) return std::unexpected(error("invalid escape"));
    value = value * 16 + *digit;
  }
  return value;
}

// Consumes the opening bracket and counts the new level. The check follows the increment, so 128
// nested containers are accepted and the 129th opening bracket fails. after_open_ lets the first
// next_key or next_element call skip the comma check.
std::expected<void, Error> Parser::enter() {
  ++pos_;
  if (++depth_ > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  after_open_ = true;
  return {};
}

std::expected<void, Error> Parser::begin_object() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Next::kObject) return std::unexpected(invalid_type("a map"));
  return enter();
}

std::expected<std::optional<std::string_view>, Error> Parser::next_key() {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("an object"));
  // after_open_ is true only between enter() and the next next_key or next_element call. Any
  // nested container clears its own flag, so after a value the enclosing container always demands
  // a comma or its closing brace.
  const bool first = after_open_;
  after_open_ = false;
  // A closing brace is accepted right after the opening one, giving an empty object, or after a
  // member value; right after a comma it is a trailing comma.
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(eof_error("an object"));
    if (text_[pos_] == '}') return std::unexpected(error_at_next("trailing comma"));
  }
  // Only the key and the colon are consumed; the member value is left for the caller.
  if (text_[pos_] != '"') return std::unexpected(error_at_next("key must be a string"));
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at_next("expected `:`"));
  ++pos_;
  // The key may point into scratch_, so it is only good until the next string is read.
  return *key;
}

std::expected<void, Error> Parser::begin_array() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Next::kArray) return std::unexpected(invalid_type("a sequence"));
  return enter();
}

std::expected<bool, Error> Parser::next_element() {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof_error("a list"));
  const bool first = after_open_;
  after_open_ = false;
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(eof_error("a list"));
    if (text_[pos_] == ']') return std::unexpected(error_at_next("trailing comma"));
  }
  return true;
}

std::expected<Value, Error> Parser::read_value() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  switch (*next) {
    case Next::kNull: {
      if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
      return Value();
    }
    case Next::kBool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return Value(*b);
    }
    case Next::kNumber: return read_number();
    case Next::kString: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      // A string with escapes was decoded into scratch_: hand a buffer it
      // mostly fills over rather than copy a long text twice.
      if (s->data() == scratch_.data() && s->size() >= scratch_.capacity() / 2) {
        return Value(std::move(scratch_));
      }
      return Value(*s);
    }
    case Next::kArray: {
      if (auto ok = begin_array(); !ok) return std::unexpected(ok.error());
      // This array's elements sit above base. Nested containers push and pop above them, so
      // resize(base) drops exactly this array's moved-from entries.
      const std::size_t base = element_stack_.size();
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto element = read_value();
        if (!element) return element;
        element_stack_.push_back(std::move(*element));
      }
      Array array(std::make_move_iterator(element_stack_.begin() + base),
                  std::make_move_iterator(element_stack_.end()));
      element_stack_.resize(base);
      return Value(std::move(array));
    }
    case Next::kObject: {
      if (auto ok = begin_object(); !ok) return std::unexpected(ok.error());
      const std::size_t base = member_stack_.size();
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // The key is copied before the member is read, since reading it can overwrite scratch_,
        // where an escaped key lives.
        std::string name(**key);
        auto member = read_value();
        if (!member) return member;
        member_stack_.emplace_back(std::move(name), std::move(*member));
      }
      std::vector<Object::Member> members(std::make_move_iterator(member_stack_.begin() + base),
                                          std::make_move_iterator(member_stack_.end()));
      member_stack_.resize(base);
      return Value(Object::from_members(std::move(members)));
    }
  }
  // Reached only if peek yields a value outside the enum.
  return std::unexpected(error("expected value"));
}

// Mirrors read_value case by case without building Values. Strings still go through read_string,
// so their escapes and UTF-8 are checked the same way.
std::expected<void, Error> Parser::skip_value() {
  auto next = peek();
  if (!next) return std::unexpected(next.error());
  switch (*next) {
    case Next::kNull: return expect_literal("null");
    // peek leaves pos_ on the value's first byte, so that byte tells true from false.
    case Next::kBool: return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case Next::kNumber: return skip_number();
    case Next::kString: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case Next::kArray: {
      if (auto ok = begin_array(); !ok) return ok;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
    case Next::kObject: {
      if (auto ok = begin_object(); !ok) return ok;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
  }
  return std::unexpected(error("expected value"));
}

// Without an exponent, a number of fewer than 300 characters always reads as
// a double that neither overflows nor underflows (doubles span about
// 4.9e-324 to 1.8e308), so only other numbers need converting to be checked.
std::expected<void, Error> Parser::skip_number() {
  constexpr std::size_t kAlwaysInRange = 300;
  auto number = scan_number();
  if (!number) return std::unexpected(number.error());
  if (!number->has_exponent && pos_ - number->start < kAlwaysInRange) return {};
  // The conversion here only reports range errors, as for 1e400; the Value it makes is dropped.
  if (auto value = convert_number(*number); !value) return std::unexpected(value.error());
  return {};
}

std::expected<void, Error> Parser::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

// A container is skipped whole, so an error inside it is reported first. Its type error is then
// placed just after its opening bracket, using a copy taken there. A scalar is read whole and its
// error placed just after it: expecting a number and finding true gives "invalid type: boolean
// `true`, expected a number".
Error Parser::invalid_type(std::string_view expected) {
  std::string what;
  auto next = peek();
  if (!next) return next.error();
  switch (*next) {
    case Next::kArray:
    case Next::kObject: {
      // A malformed container is reported as such, before its type.
      what = *next == Next::kArray ? "sequence" : "map";
      Parser at_open = *this;
      if (auto skipped = skip_value(); !skipped) return skipped.error();
      return at_open.error_at_next("invalid type: " + what + ", expected " + std::string(expected));
    }
    default: {
      // The scalar is read on a copy, which is adopted only when the read succeeds.
      Parser scalar = *this;
      auto value = scalar.read_value();
      if (!value) return value.error();
      *this = std::move(scalar);
      what = describe(*value);
    }
  }
  return error("invalid type: " + what + ", expected " + std::string(expected));
}

// Value(5u) gives "integer `5`". Floats are written with write_double, and strings are cut down by
// excerpt before being quoted.
std::string Parser::describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kUnsigned: return "integer `" + std::to_string(*value.as_u64()) + "`";
    case Value::Kind::kSigned: return "integer `" + std::to_string(*value.as_i64()) + "`";
    case Value::Kind::kFloat: {
      std::string text = "floating point `";
      write_double(*value.as_f64(), text);
      return text + "`";
    }
    case Value::Kind::kString: return "string " + quoted(excerpt(value.as_string()));
    case Value::Kind::kArray: return "sequence";
    case Value::Kind::kObject: return "map";
  }
  return "value";
}

}  // namespace quennal::json
