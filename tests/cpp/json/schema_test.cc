/*
 * Checks three schema routines on schemas and values written as JSON text and parsed first.
 * schema_misfit reports where and why a value fails a schema, schema_example builds a small value
 * that fits, and schema_fault flags "type" entries that name no JSON type. Each test runs a table
 * of cases in a loop, with std::nullopt standing for a fit, for no example, or for a usable
 * schema.
 */
#include "json/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/parser.h"
#include "json/writer.h"

namespace quennal::json {
namespace {

// One row pairs the schema and the value as JSON text with the exact misfit message expected.
struct Case {
  const char* schema;
  const char* value;
  std::optional<std::string> misfit;  // nullopt: the value fits
};

// Paths start at "$", adding ".name" for keys and "[i]" for list indexes. Integer-valued floats
// such as 3.0 and 1e300 count as integers, and maxLength counts characters, so "héé" has 3. When
// no anyOf branch fits, the message expected is the first branch's.
TEST(SchemaMisfit, NamesWhereAndWhyAValueDoesNotFit) {
  const Case cases[] = {
      {R"({"type":"integer"})", "3", std::nullopt},
      {R"({"type":"integer"})", "3.0", std::nullopt},
      {R"({"type":"integer"})", "3.5", "$: expected integer, got a number"},
      {R"({"type":"integer"})", "1e300", std::nullopt},
      {R"({"type":["string","null"]})", "null", std::nullopt},
      {R"({"type":["string","null"]})", "1", "$: expected string or null, got an integer"},
      {R"({"type":"object","required":["a"]})", "{}", "$: lacks required key \"a\""},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})",
       "$.a: expected string, got an integer"},
      {R"({"additionalProperties":false,"properties":{"a":{}}})", R"({"a":1,"b":2})",
       "$.b: is not allowed here"},
      {R"({"items":{"enum":["x","y"]}})", R"(["x","z"])", R"($[1]: is not one of ["x","y"])"},
      {R"({"minItems":2})", "[1]", "$: has 1 items, fewer than 2"},
      {R"({"maxLength":2})", R"("héé")", "$: has 3 characters, more than 2"},
      {R"({"minimum":0,"maximum":10})", "-1", "$: is less than the minimum 0"},
      {R"({"const":"on"})", R"("off")", R"($: must be "on")"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "2", std::nullopt},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "true",
       "$: expected string, got a boolean"},
      {R"({"pattern":"^a"})", R"("b")", std::nullopt},  // keywords not checked pass
      {"true", "[1]", std::nullopt},
      {"false", "1", "$: is not allowed here"},
  };
  for (const Case& c : cases) {
    auto schema = parse(c.schema);
    auto value = parse(c.value);
    ASSERT_TRUE(schema && value) << c.schema << " " << c.value;
    EXPECT_EQ(schema_misfit(*value, *schema), c.misfit) << c.schema << " with " << c.value;
  }
}

TEST(SchemaExample, IsASmallValueThatFits) {
  struct Example {
    const char* schema;
    std::optional<std::string> value;  // nullopt: none is found
  };
  // In the first case each field takes its bound: total takes the minimum 3, items holds two
  // copies of the maximum -1.5, tag takes the enum member that is a string, and "unused" is left
  // out because it is not required. An integer at least 0.5 gives 1. Bounds with minimum above
  // maximum, or an enum with no string, give nothing. The last case asks for 60 × 60 × 60 = 216000
  // elements in all, and the test expects no example for it.
  const Example cases[] = {
      {R"({"type":"object","required":["total","items","tag"],"properties":{)"
       R"("total":{"type":"integer","minimum":3},"items":{"type":"array","minItems":2,)"
       R"("items":{"type":"number","maximum":-1.5}},"tag":{"enum":[1,"a"],"type":"string"},)"
       R"("unused":{"type":"string"}}})",
       R"({"items":[-1.5,-1.5],"tag":"a","total":3})"},
      {R"({"type":["string","null"],"minLength":3})", R"("xxx")"},
      {R"({"anyOf":[{"type":"integer","minimum":5,"maximum":1},{"const":"ok"}]})", R"("ok")"},
      {R"({"required":["k"],"additionalProperties":{"type":"boolean"}})", R"({"k":false})"},
      {R"({"type":"integer","minimum":0.5})", "1"},
      {"true", "null"},
      {"false", std::nullopt},
      {R"({"type":"integer","minimum":5,"maximum":1})", std::nullopt},
      {R"({"enum":[1,2],"type":"string"})", std::nullopt},
      // Sizes a schema asks for past the bound give nothing, at once.
      {R"({"type":"array","minItems":1e12})", std::nullopt},
      {R"({"type":"string","minLength":1e12})", std::nullopt},
      {R"({"type":"array","minItems":60,"items":{"type":"array","minItems":60,)"
       R"("items":{"type":"array","minItems":60}}})",
       std::nullopt},
  };
  for (const Example& c : cases) {
    std::optional<Value> made = schema_example(*parse(c.schema));
    // Comparing the written text keeps failure output readable and makes key order part of the
    // check.
    EXPECT_EQ(made ? std::optional(to_string(*made)) : std::nullopt, c.value) << c.schema;
  }
}

// Fault paths follow the keyword chain, e.g. "$.anyOf[1]" or "$.properties.km". For "pattern-free"
// only the "type" fault is expected, though "anyOf" and "items" hold no schema there. Names match
// case-sensitively, so "Integer" is rejected, and an empty list or null is rejected too.
TEST(SchemaFault, NamesATypeThatIsNoJsonTypeWhereverTheCheckerReadsIt) {
  const std::string kinds =
      " is not a JSON type name or a list of them (array, boolean, integer, null, number, object, "
      "string)";
  struct Fault {
    const char* schema;
    std::optional<std::string> fault;  // nullopt: the schema is usable
  };
  const Fault cases[] = {
      {R"({"type":"object","properties":{"km":{"type":["integer","null"]}}})", std::nullopt},
      {R"({"type":"pattern-free","anyOf":true,"items":3})", "$: \"type\" \"pattern-free\"" + kinds},
      {R"({"type":"integr"})", "$: \"type\" \"integr\"" + kinds},
      {R"({"type":"Integer"})", "$: \"type\" \"Integer\"" + kinds},
      {R"({"type":[]})", "$: \"type\" []" + kinds},
      {R"({"type":["string",3]})", "$: \"type\" [\"string\",3]" + kinds},
      {R"({"type":null})", "$: \"type\" null" + kinds},
      {R"({"properties":{"km":{"type":"int"}}})", "$.properties.km: \"type\" \"int\"" + kinds},
      {R"({"additionalProperties":{"type":"map"}})",
       "$.additionalProperties: \"type\" \"map\"" + kinds},
      {R"({"items":{"items":{"type":"list"}}})", "$.items.items: \"type\" \"list\"" + kinds},
      {R"({"anyOf":[{"type":"string"},{"type":"float"}]})",
       "$.anyOf[1]: \"type\" \"float\"" + kinds},
      // Keywords the checker does not read are not looked into.
      {R"({"$defs":{"x":{"type":"float"}},"not":{"type":"float"}})", std::nullopt},
  };
  for (const Fault& c : cases) {
    auto schema = parse(c.schema);
    ASSERT_TRUE(schema) << c.schema;
    EXPECT_EQ(schema_fault(*schema), c.fault) << c.schema;
  }
}

}  // namespace
}  // namespace quennal::json
