/*
 * Compares find_literal with std::string_view::find over empty texts and patterns, embedded zero
 * bytes, a pattern longer than its text, and long runs of one byte where partial matches run far
 * before failing.
 */
#include "base/search.h"

#include <gtest/gtest.h>

#include <string>

namespace quennal {
namespace {

TEST(FindLiteralTest, AgreesWithStringFind) {
  const std::string long_pattern = std::string(300, 'a') + "b";
  const std::string long_text = std::string(1000, 'a') + long_pattern + "a";
  struct Case {
    std::string text, pattern;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", ""},
      {"", "a"},
      {"abc", "c"},
      {"abcabc", "ca"},
      {"aaa", "aaaa"},
      {"x\0y"
       "z",
       std::string("\0y", 2)},
      {long_text, long_pattern},
      {long_text, long_pattern + "a"},
      {long_text, long_pattern + "c"},
      {long_text, std::string(256, 'a')},
  };
  for (const Case& c : cases) {
    // Starting at the end and one past it must give what find gives, npos past the end.
    for (std::size_t pos : {std::size_t{0}, std::size_t{1}, c.text.size(), c.text.size() + 1}) {
      EXPECT_EQ(find_literal(c.text, c.pattern, pos), std::string_view(c.text).find(c.pattern, pos))
          << c.pattern.size() << " in " << c.text.size() << " from " << pos;
    }
  }
}

}  // namespace
}  // namespace quennal
