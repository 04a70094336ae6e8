#include "text/transform.h"

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "text/unicode.h"

namespace quennal::text {
namespace {

struct LowerCase {
  std::string input;
  std::string expected;
};

void PrintTo(const LowerCase& c, std::ostream* out) { *out << c.input; }

class ToLowerTest : public testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerTest, MapsFully) { EXPECT_EQ(to_lower(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ToLowerTest,
    testing::Values(LowerCase{"Hello WORLD", "hello world"},
                    LowerCase{"ÉTÉ Ünïcode", "été ünïcode"},
                    // Full mapping: one character becomes two.
                    LowerCase{"\u0130", "i\u0307"},
                    // Final sigma depends on its word, including ASCII context before it.
                    LowerCase{"ΟΔΟΣ ΣΑ", "οδος σα"}, LowerCase{"AΣ b", "aς b"}, LowerCase{"", ""},
                    LowerCase{"\t12 ~\n", "\t12 ~\n"}),
    test_support::CaseNameBy<&LowerCase::input>());

TEST(CollapseWhiteSpaceTest, JoinsPiecesWithOneSpace) {
  EXPECT_EQ(collapse_white_space("  a \t\n b  "), "a b");
  // U+00A0 and U+3000 are White_Space; U+200B (zero width space) is not.
  EXPECT_EQ(collapse_white_space("a\u00a0\u3000b\u200bc"), "a b\u200bc");
  EXPECT_EQ(collapse_white_space(" \u2028 "), "");
}

TEST(CharactersTest, CountAndSliceWholeCharacters) {
  EXPECT_EQ(char_count("aé€😀"), 4u);
  EXPECT_EQ(char_prefix("aé€😀", 2), "aé");
  EXPECT_EQ(char_prefix("ab", 5), "ab");
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(is_alphanumeric(U'_'));
}

}  // namespace
}  // namespace quennal::text
