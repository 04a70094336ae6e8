// The field predicate's operators.
#include <gtest/gtest.h>

#include "components/field_predicate.h"
#include "json/parser.h"

namespace quennal::components {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Found and expected values compare as text for equals, so 1 equals "1" but 2.0 is not 2. An
// absent field fails equals and contains and passes notEquals. Numeric ops need numbers on both
// sides, and exists holds for a found null.
TEST(FieldPredicateTest, OperatorTable) {
  struct Case {
    std::string op;
    std::optional<std::string> found;  // JSON, or absent for not found
    std::string expected;              // JSON
    bool result;
  };
  const std::vector<Case> cases = {
      {"equals", "1", R"("1")", true},
      {"equals", std::nullopt, "null", false},
      {"equals", "2.0", "2", false},
      {"notEquals", std::nullopt, "1", true},
      {"notEquals", R"("a")", R"("a")", false},
      {"contains", R"("hello")", R"("ell")", true},
      {"contains", R"("x")", R"("")", true},
      {"contains", std::nullopt, R"("")", false},
      {"contains", "[1,2]", R"(",")", true},
      {"gt", "3", "2.5", true},
      {"gt", R"("3")", "2", false},
      {"gte", "2", "2.0", true},
      {"lt", "-1", "0", true},
      {"lte", "1", "null", false},
      {"exists", "null", "0", true},
      {"exists", std::nullopt, "0", false},
      {"absent", std::nullopt, "0", true},
      {"absent", "null", "0", false},
  };
  for (const Case& c : cases) {
    const std::optional<FieldOp> op = parse_field_op(c.op);
    ASSERT_TRUE(op) << c.op;
    const std::optional<json::Value> found =
        c.found ? std::optional<json::Value>(parse(*c.found)) : std::nullopt;
    // An absent case passes a null pointer, which is how field_matches tells not found from a
    // found null.
    EXPECT_EQ(field_matches(*op, found ? &*found : nullptr, parse(c.expected)), c.result)
        << c.op << " " << c.found.value_or("<absent>") << " " << c.expected;
  }
  // Op names are case-sensitive, and the empty name is unknown.
  EXPECT_FALSE(parse_field_op("Equals"));
  EXPECT_FALSE(parse_field_op(""));
}

}  // namespace
}  // namespace quennal::components
