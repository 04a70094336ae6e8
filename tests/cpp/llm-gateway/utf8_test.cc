/*
 * Checks is_valid_utf8 and lossy_utf8 together over one table of byte strings. Valid text must
 * come back unchanged. Each invalid case fixes how many U+FFFD replacements it becomes.
 */
#include "llm-gateway/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quennal::llm {
namespace {

TEST(Utf8Test, ValidityAndLossyReplacement) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // A truncated sequence is one replacement for the whole prefix. An overlong lead, a surrogate or
  // a code point above U+10FFFF gives one replacement per byte, so the four bytes of the last such
  // case give four.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + kFffd + "b"},
      {"\xC0\xAF", false, kFffd + kFffd},                  // overlong lead
      {"\xE2\x82" "x", false, kFffd + "x"},                // truncated: one replacement
      {"\xE2\x82", false, kFffd},                          // truncated at the end
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},      // surrogate
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80", false, kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace quennal::llm
