// Compact JSON text: no whitespace between tokens, object keys in the order
// the Object holds them (ascending bytes), floats in their shortest
// round-trip form with ".0" added to integral ones, non-finite floats as null.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace quennal::json {

std::string to_string(const Value& value);

// Appending forms, for writers of records and streams.
void write(const Value& value, std::string& out);
void write(const Object& object, std::string& out);
void write_string(std::string_view text, std::string& out);
void write_double(double number, std::string& out);

// An array of the range's elements, each written by write_element(element, out).
template <typename Range, typename WriteElement>
void write_list(const Range& range, WriteElement write_element, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ',';
    first = false;
    write_element(element, out);
  }
  out += ']';
}

// Writes one object member by member, in the order the caller gives: the
// form of records whose fields keep their declared order. The closing brace
// is written when the writer goes out of scope.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes `"name":` (after a comma unless it is the first member) and
  // returns the output, for the caller to append the member's value.
  std::string& key(std::string_view name);

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace quennal::json
