/*
 * Turns a json Value into compact JSON text appended to a std::string. to_string reserves room
 * from a recursive size estimate, then write dispatches on the value's kind to the integer, float,
 * string, list and object writers, all of which append to the same output. Strings are copied in
 * unescaped runs between the bytes that need escaping. ObjectWriter and its key method let callers
 * emit an object's members one at a time into that same output.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "base/bytes.h"

namespace quennal::json {

namespace {

std::size_t estimated_size(const Value& value);

}  // namespace

std::string to_string(const Value& value) {
  // One allocation for long texts instead of a growing copy; escapes and
  // long numbers may still grow it.
  std::string out;
  // For ["ab",null] the estimate is 2 for the brackets, 2 for the two elements' separators, 4 for
  // the quoted string and 4 for null: 12 bytes for an 11-byte text.
  out.reserve(estimated_size(value));
  write(value, out);
  return out;
}

namespace {

// About the length of the written text: exact for strings without escapes,
// null and booleans, a typical length for numbers.
std::size_t estimated_size(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString: return value.as_string().size() + 2;
    case Value::Kind::kArray: {
      // One byte per element pays for the n-1 commas, with one to spare.
      std::size_t size = 2 + value.as_array().size();
      for (const Value& element : value.as_array()) size += estimated_size(element);
      return size;
    }
    case Value::Kind::kObject: {
      // Four bytes per member: the key's two quotes, the colon and a comma.
      std::size_t size = 2 + value.as_object().size() * 4;
      for (const auto& [key, member] : value.as_object())
        size += key.size() + estimated_size(member);
      return size;
    }
    case Value::Kind::kNull: return 4;
    case Value::Kind::kBool: return 5;
    // Numbers land here; 8 is a typical length, and the real text may be shorter or longer.
    default: return 8;
  }
}

template <typename Integer>
void write_integer(Integer n, std::string& out) {
  // Any 64-bit integer needs at most 20 characters (20 digits unsigned, or a sign and 19 digits
  // signed), so to_chars cannot run out of room and result.ptr marks the end of the digits.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

// The first position from pos on whose byte needs escaping, checking
// eight bytes at a time; text.size() when there is none.
std::size_t next_escape(std::string_view text, std::size_t pos) {
  return bytes::find_marked(text, pos, [](std::uint64_t word) {
    return bytes::equal_bytes(word, '"') | bytes::equal_bytes(word, '\\') |
           bytes::bytes_below(word, 0x20);
  });
}

}  // namespace

void write(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::kUnsigned: write_integer(*value.as_u64(), out); return;
    case Value::Kind::kSigned: write_integer(*value.as_i64(), out); return;
    case Value::Kind::kFloat: write_double(*value.as_f64(), out); return;
    case Value::Kind::kString: write_string(value.as_string(), out); return;
    case Value::Kind::kArray:
      write_list(
          value.as_array(), [](const Value& element, std::string& o) { write(element, o); }, out);
      return;
    case Value::Kind::kObject: write(value.as_object(), out); return;
  }
}

void write(const Object& object, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object) {
    if (!first) out += ',';
    first = false;
    write_string(key, out);
    out += ':';
    write(member, out);
  }
  out += '}';
}

void write_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run_start = 0;
  // Each pass handles one byte that needs escaping, then searches again from the byte after it.
  // For a"b the search finds 1, "a" is copied, \" is written, run_start becomes 2, the next search
  // returns 3, and the loop ends so "b" is copied below.
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += ascii::hex_char(c >> 4);
        out += ascii::hex_char(c);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void write_double(double number, std::string& out) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  std::string_view text(buffer, result.ptr - buffer);
  out += text;
  // Integral doubles come out without a point (3.0 as "3"), so ".0" is added to keep them floats;
  // "1e+20" already has an exponent and is left as is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string& ObjectWriter::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  write_string(name, out_);
  out_ += ':';
  return out_;
}

}  // namespace quennal::json
