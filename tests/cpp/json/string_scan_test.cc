// Strings are scanned eight ASCII bytes at a time and common multi-byte
// forms inline; these cases put every kind of byte at every offset of a scan
// step and compare with what the byte-by-byte rules give.
#include <gtest/gtest.h>

#include <string>

#include "json/parser.h"

namespace quennal::json {
namespace {

std::string error_of(std::string_view text) {
  auto value = parse(text);
  return value ? "<ok>" : value.error().message();
}

TEST(StringScanTest, AcceptsWellFormedTextAtEveryOffset) {
  const std::string pieces[] = {"é",      "東",         "한",  "😀",   "\u0800",
                                "\uFFFF", "\U0010FFFF", "\\n", "\\\""};
  for (const std::string& piece : pieces) {
    for (std::size_t offset = 0; offset < 17; ++offset) {
      const std::string raw = std::string(offset, 'a') + piece + piece + "b";
      auto value = parse("\"" + raw + "\"");
      ASSERT_TRUE(value) << raw << ": " << value.error().message();
      EXPECT_EQ(value->as_string().size(), raw.size() - (piece.starts_with('\\') ? 2 : 0)) << raw;
    }
  }
}

TEST(StringScanTest, ReportsTheFirstBadByteAtEveryOffset) {
  struct Case {
    std::string bad;
    std::string description;
  };
  const Case cases[] = {
      {"\xC3", "invalid unicode code point"},          // lead at the end
      {"\xC3(", "invalid unicode code point"},         // lead before ASCII
      {"\xC1\xBF", "invalid unicode code point"},      // overlong two bytes
      {"\xE6\x9D", "invalid unicode code point"},      // three bytes cut short
      {"\xE0\x80\x80", "invalid unicode code point"},  // overlong three bytes
      {"\xED\xA0\x80", "invalid unicode code point"},  // a surrogate
      {"\xF4\x90\x80\x80", "invalid unicode code point"},
      {"\x80", "invalid unicode code point"},
      {"\xC0\x80", "invalid unicode code point"},
      {"\xF8\x88\x80\x80", "invalid unicode code point"},
      {"\x01", "control character (\\u0000-\\u001F) found while parsing a string"},
  };
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 17; ++offset) {
      // Valid multi-byte characters before the bad byte, then ASCII.
      const std::string before = std::string(offset, 'a') + "é東";
      const std::string text = "\"" + before + c.bad + "xyz\"";
      EXPECT_EQ(error_of(text),
                c.description + " at line 1 column " + std::to_string(before.size() + 2))
          << offset << " " << c.description;
    }
  }
}

}  // namespace
}  // namespace quennal::json
