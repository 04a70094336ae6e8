/*
 * Checks the text the JSON writer produces: shortest round-trip doubles, escapes, compact output
 * and sorted object keys, plus how integers take a kind from their sign. Each case writes a Value
 * with to_string and compares it with fixed text, or parses the text back and compares values.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/parser.h"

namespace quennal::json {
namespace {

TEST(Write, FloatsUseShortestRoundTripText) {
  struct Case {
    double number;
    std::string text;
  };
  // Integral doubles keep a trailing .0 and -0.0 keeps its sign; infinity and NaN have no JSON
  // form and are written as null.
  const Case cases[] = {
      {2.0, "2.0"},           {0.1, "0.1"},
      {-1.5, "-1.5"},         {1e21, "1e+21"},
      {1e-7, "1e-07"},        {123456.789, "123456.789"},
      {-0.0, "-0.0"},         {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(Value(c.number)), c.text) << c.number;
}

TEST(Write, FloatTextReadsBackToTheSameDouble) {
  // 5e-324 is the smallest subnormal double and 1.7976931348623157e308 the largest finite one, so
  // both ends of the range must read back exactly.
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123e45}) {
    auto back = parse(to_string(Value(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->as_f64(), d);
  }
}

TEST(Write, StringsEscapeQuotesBackslashesAndControls) {
  EXPECT_EQ(to_string(Value("a\"b\\c\n\x01\x1f é")), R"("a\"b\\c\n\u0001\u001f é")");
}

TEST(Write, IsCompactAndRoundTrips) {
  const std::string text = R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{},"c":[]})";
  auto value = parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(to_string(*value), text);
}

TEST(ValueTest, BuiltObjectsStaySorted) {
  Object object{{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}};
  object.set("beta", Value("b"));
  object.set("Zulu", Value(nullptr));
  // Keys come out in byte order, so upper-case keys sort before lower-case ones.
  EXPECT_EQ(to_string(Value(object)), R"({"Alpha":2,"Zulu":null,"alpha":3,"beta":"b","zeta":1})");
  EXPECT_TRUE(object.erase("zeta"));
  EXPECT_FALSE(object.erase("zeta"));
  EXPECT_EQ(object.find("beta")->as_string(), "b");
}

TEST(ValueTest, IntegersNormaliseBySign) {
  // Non-negative ints become kUnsigned and negative ones kSigned, so 5 and 5u compare equal while
  // 5 and 5.0 do not.
  EXPECT_EQ(Value(5).kind(), Value::Kind::kUnsigned);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::kSigned);
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_EQ(Value(5).as_i64(), 5);
  EXPECT_FALSE(Value(-1).as_u64());
}

}  // namespace
}  // namespace quennal::json
