/*
 * Builds the error texts for typed records and reads the basic field types, each reader consuming
 * exactly one value from the parser. Each error is placed at the parser's current position, which
 * after a type check fails is just past the offending value. Strings and u32 values have optional
 * forms that map a null to nullopt, and read_variant maps a string to the index of a matching
 * name.
 */
#include "json/record.h"

#include <limits>

#include "base/excerpt.h"

namespace quennal::json {

// No names gives "nothing", one gives "`a`", two give "`a` or `b`", and three or more give "one of
// `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  auto quote = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quote(names[0]);
  if (names.size() == 2) return quote(names[0]) + " or " + quote(names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += quote(names[i]);
  }
  return list;
}

Error missing_field(const Parser& parser, std::string_view name) {
  return parser.error("missing field `" + std::string(name) + "`");
}

Error duplicate_field(const Parser& parser, std::string_view name) {
  return parser.error("duplicate field `" + excerpt(name) + "`");
}

// The parser's view may point into its scratch buffer or the input, so it is copied into an owned
// string.
std::expected<std::string, Error> read_string(Parser& parser) {
  auto text = parser.read_string();
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

std::expected<std::uint32_t, Error> read_u32(Parser& parser) {
  auto next = parser.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Parser::Next::kNumber) return std::unexpected(parser.invalid_type("u32"));
  auto number = parser.read_number();
  if (!number) return std::unexpected(number.error());
  if (number->kind() == Value::Kind::kFloat) {
    return std::unexpected(
        parser.error("invalid type: " + Parser::describe(*number) + ", expected u32"));
  }
  auto unsigned_value = number->as_u64();
  if (!unsigned_value || *unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        parser.error("invalid value: " + Parser::describe(*number) + ", expected u32"));
  }
  return static_cast<std::uint32_t>(*unsigned_value);
}

std::expected<std::optional<std::string>, Error> read_optional_string(Parser& parser) {
  return read_optional(parser, read_string);
}

std::expected<std::optional<std::uint32_t>, Error> read_optional_u32(Parser& parser) {
  return read_optional(parser, read_u32);
}

// The whole value is built before null is tested, so any JSON value is accepted.
std::expected<std::optional<Value>, Error> read_optional_value(Parser& parser) {
  auto value = parser.read_value();
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::nullopt;
  return std::move(*value);
}

// Names match byte for byte and the first match's index is returned. "z" against `a` and `b` gives
// "unknown variant `z`, expected `a` or `b`".
std::expected<std::size_t, Error> read_variant(Parser& parser,
                                               std::span<const std::string_view> names) {
  auto next = parser.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Parser::Next::kString) {
    return std::unexpected(parser.invalid_type("variant identifier"));
  }
  auto text = parser.read_string();
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_short_text(names[i], *text)) return i;
  }
  return std::unexpected(
      parser.error("unknown variant `" + excerpt(*text) + "`, expected " + expected_list(names)));
}

}  // namespace quennal::json
