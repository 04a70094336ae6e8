// Strict reading of typed records straight from parser events.
//
// A record is a JSON object with named fields: unknown keys are skipped with
// their values, a known key given twice is "duplicate field `k`", and when the
// object closes the required fields are checked in declared order ("missing
// field `k`"). Optional fields treat null as absent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/parser.h"

namespace quennal::json {

struct Field {
  std::string_view name;
  bool required;
};

// "`a` or `b`", or "one of `a`, `b`, `c`" for three names or more.
std::string expected_list(std::span<const std::string_view> names);

Error missing_field(const Parser& parser, std::string_view name);
Error duplicate_field(const Parser& parser, std::string_view name);

// Whether two short texts, such as a key and a field name, are equal: in
// line, as a call to compare a few bytes costs more than comparing them.
constexpr bool same_short_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The index of the field named key, or N when none is.
template <std::size_t N>
std::size_t field_index(const std::array<Field, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (same_short_text(fields[i].name, key)) return i;
  }
  return N;
}

// Reads the object's fields in input order, calling read_field(index) for a
// known key; read_field must consume exactly the key's value.
template <std::size_t N, typename ReadField>
std::expected<void, Error> read_record(Parser& parser, std::string_view struct_name,
                                       const std::array<Field, N>& fields, ReadField&& read_field) {
  auto next = parser.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Parser::Next::kObject) {
    return std::unexpected(parser.invalid_type("struct " + std::string(struct_name)));
  }
  if (auto ok = parser.begin_object(); !ok) return ok;
  std::array<bool, N> seen{};
  while (true) {
    auto key = parser.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::size_t index = field_index(fields, **key);
    if (index == N) {
      if (auto ok = parser.skip_value(); !ok) return ok;
      continue;
    }
    if (seen[index]) return std::unexpected(duplicate_field(parser, fields[index].name));
    seen[index] = true;
    if (auto ok = read_field(index); !ok) return ok;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i])
      return std::unexpected(missing_field(parser, fields[i].name));
  }
  return {};
}

std::expected<std::string, Error> read_string(Parser& parser);
std::expected<std::uint32_t, Error> read_u32(Parser& parser);
// null gives nullopt.
std::expected<std::optional<std::string>, Error> read_optional_string(Parser& parser);
std::expected<std::optional<std::uint32_t>, Error> read_optional_u32(Parser& parser);
// Any JSON value other than null; null gives nullopt.
std::expected<std::optional<Value>, Error> read_optional_value(Parser& parser);
// A string naming one of names; gives its index.
std::expected<std::size_t, Error> read_variant(Parser& parser,
                                               std::span<const std::string_view> names);

// Stores a successful read in dest; passes a failure on. Lets a record's
// field readers be one line each.
template <typename T, typename Dest>
std::expected<void, Error> read_into(std::expected<T, Error> result, Dest& dest) {
  if (!result) return std::unexpected(result.error());
  dest = std::move(*result);
  return {};
}

// nullopt when the next value is null, else read(parser).
template <typename Read>
auto read_optional(Parser& parser, Read&& read)
    -> std::expected<std::optional<typename decltype(read(parser))::value_type>, Error> {
  auto is_null = parser.take_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) return std::nullopt;
  auto value = read(parser);
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

// An array whose elements on_element(parser) consumes one by one.
template <typename OnElement>
std::expected<void, Error> read_elements(Parser& parser, OnElement&& on_element) {
  if (auto ok = parser.begin_array(); !ok) return ok;
  while (true) {
    auto more = parser.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto ok = on_element(parser); !ok) return ok;
  }
}

// An array whose elements are each read by read(parser).
template <typename Read>
auto read_list(Parser& parser, Read&& read)
    -> std::expected<std::vector<typename decltype(read(parser))::value_type>, Error> {
  std::vector<typename decltype(read(parser))::value_type> list;
  auto ok = read_elements(parser, [&](Parser& p) -> std::expected<void, Error> {
    auto element = read(p);
    if (!element) return std::unexpected(element.error());
    list.push_back(std::move(*element));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return list;
}

// An object read as a string-keyed map: on_entry(key, parser) consumes each
// entry's value. A repeated key is no error; the caller decides what it means.
template <typename OnEntry>
std::expected<void, Error> read_map(Parser& parser, OnEntry&& on_entry) {
  if (auto ok = parser.begin_object(); !ok) return ok;
  while (true) {
    auto key = parser.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    if (auto ok = on_entry(std::string(**key), parser); !ok) return ok;
  }
}

}  // namespace quennal::json
