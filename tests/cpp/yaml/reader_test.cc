/*
 * Tests read_yaml, which reads one YAML document into a json::Value, and plain_scalar_value, which
 * types untagged plain scalars by the core schema. read returns the value and fails the test on an
 * error, while error_of returns the one-line message and fails if the text was read. Cases cover
 * scalar typing, duplicate and aliased keys, and aliases built from the node last anchored under a
 * name. Others cover limits on alias expansion, nesting depth, key length and text size, document
 * markers and directives, block scalar chomping, and where errors point.
 */
#include "yaml/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/writer.h"
#include "yaml/scanner.h"

namespace quennal::yaml {
namespace {

using json::Value;

Value read(const std::string& text) {
  auto value = read_yaml(text);
  // value_or gives a null Value on error, so the caller's comparison fails rather than the test
  // stopping here.
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value.value_or(Value());
}

std::string error_of(const std::string& text) {
  auto value = read_yaml(text);
  // The streamed message is built only when the check fails, that is when value holds, so
  // dereferencing it there is valid.
  EXPECT_FALSE(value.has_value()) << text << " read as " << json::to_string(*value);
  return value ? std::string() : value.error();
}

TEST(PlainScalarValue, FollowsTheCoreSchema) {
  struct Case {
    std::string text;
    Value expected;
  };
  const std::uint64_t kMaxU64 = 18446744073709551615u;
  // Integers that fit uint64 read as unsigned, negative ones that fit int64 read as signed, and
  // anything larger becomes a double. So one past the uint64 maximum reads as
  // 18446744073709551616.0. "-0" reads as unsigned 0. Forms outside the core schema, such as
  // "yes", "1_000", "-0x1F" and ".infinity", stay strings.
  const Case cases[] = {
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"off", "off"},
      {"0", Value(0u)},
      {"42", Value(42u)},
      {"+42", Value(42u)},
      {"-42", Value(-42)},
      {"-0", Value(0u)},
      {"007", Value(7u)},
      {"18446744073709551615", Value(kMaxU64)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(std::int64_t{-9223372036854775807 - 1})},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"0o17", Value(15u)},
      {"0x1F", Value(31u)},
      {"0xff", Value(255u)},
      {"0o8", "0o8"},
      {"0x", "0x"},
      {"0xG", "0xG"},
      {"-0x1F", "-0x1F"},
      {"0x10000000000000000", Value(18446744073709551616.0)},
      {"1.0", Value(1.0)},
      {"1.", Value(1.0)},
      {".5", Value(0.5)},
      {"-2.5", Value(-2.5)},
      {"+2.5", Value(2.5)},
      {"1e3", Value(1000.0)},
      {"1.5E-2", Value(0.015)},
      {"1e400", Value(INFINITY)},
      {"1e-400", Value(0.0)},
      {".inf", Value(INFINITY)},
      {"-.Inf", Value(-INFINITY)},
      {"+.INF", Value(INFINITY)},
      {".", "."},
      {"1e", "1e"},
      {"1.0.0", "1.0.0"},
      {"-", "-"},
      {"1_000", "1_000"},
      {".infinity", ".infinity"},
      {"+.nan", "+.nan"},
      {"12ab", "12ab"},
      {"hello", "hello"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_scalar_value(c.text), c.expected)
        << "'" << c.text << "' read as " << json::to_string(plain_scalar_value(c.text));
  }
  // NaN never equals itself, so these cases are checked with isnan instead of in the table.
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    const Value value = plain_scalar_value(nan);
    ASSERT_EQ(value.kind(), Value::Kind::kFloat) << nan;
    EXPECT_TRUE(std::isnan(*value.as_f64())) << nan;
  }
}

// Quoted, block and "!" or "!!str" tagged scalars stay strings, while "!!int" types 7. The block
// scalars keep their one trailing break under default chomping.
TEST(ReadYaml, TypesOnlyUntaggedPlainScalars) {
  const Value value = read(
      "plain: 1.0\n"
      "single: '1.0'\n"
      "double: \"true\"\n"
      "literal: |\n  42\n"
      "folded: >\n  null\n"
      "str_tag: !!str 5\n"
      "bang: ! 6\n"
      "int_tag: !!int 7\n"
      "empty:\n");
  EXPECT_EQ(value, Value(json::Object{{"bang", "6"},
                                      {"double", "true"},
                                      {"empty", nullptr},
                                      {"folded", "null\n"},
                                      {"int_tag", Value(7u)},
                                      {"literal", "42\n"},
                                      {"plain", 1.0},
                                      {"single", "1.0"},
                                      {"str_tag", "5"}}));
}

// The later duplicate key wins, the numeric key 1 becomes the string "1", and an alias of an
// anchored key may itself be used as a key.
TEST(ReadYaml, BuildsContainersWithSortedKeysAndResolvedAliases) {
  const Value value = read(
      "zeta: [1, b, {x: y}]\n"
      "alpha: &shared {k: v, n: [~]}\n"
      "copy: *shared\n"
      "1: numeric key\n"
      "repeated: first\n"
      "repeated: second\n"
      "&key anchored: 3\n"
      "*key : via alias\n");
  const Value shared(json::Object{{"k", "v"}, {"n", Value(json::Array{nullptr})}});
  EXPECT_EQ(value,
            Value(json::Object{
                {"1", "numeric key"},
                {"alpha", shared},
                {"anchored", "via alias"},
                {"copy", shared},
                {"repeated", "second"},
                {"zeta", Value(json::Array{Value(1u), "b", Value(json::Object{{"x", "y"}})})},
            }));
}

TEST(ReadYaml, AcceptsExactlyOneDocument) {
  EXPECT_EQ(read("--- 5\n...\n"), Value(5u));
  EXPECT_EQ(read("---\n"), Value(nullptr));
  EXPECT_EQ(read("[a]\n# trailing comment\n"), Value(json::Array{"a"}));
  EXPECT_EQ(error_of(""), "no YAML document in the text");
  EXPECT_EQ(error_of("# only a comment\n"), "no YAML document in the text");
  EXPECT_EQ(error_of("a: 1\n---\nb: 2\n"),
            "more than one YAML document in the text at line 2 column 1");
  // Document end markers may come before the one document, bare or not.
  EXPECT_EQ(read("...\nfoo\n"), Value("foo"));
  EXPECT_EQ(read("...\n...\n--- foo\n"), Value("foo"));
}

// The end of the text ends a block scalar's last line without a break to
// keep, whatever the chomping.
TEST(ReadYaml, BlockScalarsAtTheEndOfTheTextGainNoBreak) {
  struct Case {
    std::string text;
    Value expected;
  };
  // With no break at the end of the text, every chomping mode gives "a\nb". With a final break,
  // default chomping keeps one, "+" keeps all and "-" keeps none.
  const Case cases[] = {
      {"|\n a\n b", "a\nb"},
      {"|+\n a\n b", "a\nb"},
      {"|-\n a\n b", "a\nb"},
      {">\n a\n b", "a b"},
      {"s: |\n  a", Value(json::Object{{"s", "a"}})},
      {"|\n a\n b\n", "a\nb\n"},
      {"|+\n a\n\n", "a\n\n"},
      {"|-\n a\n", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(ReadYaml, ReportsBadInputAsOneLine) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // 200 nested brackets pass the 128-level limit, and the error points at column 129, where the
  // 129th '[' opens.
  const std::string deep_flow = std::string(200, '[') + std::string(200, ']');
  std::string deep_block;
  for (int level = 0; level < 200; ++level) deep_block += std::string(level * 2, ' ') + "- \n";
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char name = 'b'; name <= 'j'; ++name) {
    const char previous = static_cast<char>(name - 1);
    laughs += std::string(1, name) + ": &" + name + " [";
    for (int copy = 0; copy < 10; ++copy) laughs += std::string(copy ? ", *" : "*") + previous;
    laughs += "]\n";
  }
  // 17 aliases of a 1 MiB text.
  std::string wide_alias = "a: &a " + std::string(std::size_t{1} << 20, 'x') + "\nb: [*a";
  for (int copy = 1; copy < 17; ++copy) wide_alias += ", *a";
  wide_alias += "]\n";
  // An alias that nests its 127 levels one deeper than allowed.
  const std::string deep_alias = "a: &a " + std::string(kMaxYamlDepth - 1, '[') +
                                 std::string(kMaxYamlDepth - 1, ']') + "\nb: [*a]\n";
  const Case cases[] = {
      {"a: [1, 2\n",
       "did not find expected ',' or ']' while parsing a flow sequence at line 2 column 1"},
      {"a: \"open\n",
       "found unexpected end of stream while scanning a quoted scalar at line 2 column 1"},
      {"a: *missing\n", "unknown alias 'missing' at line 1 column 4"},
      {"a: &self [*self]\n", "unknown alias 'self' at line 1 column 11"},
      {"? [k]\n: v\n", "mapping keys must be scalars at line 1 column 3"},
      {"n: &n 5\n*n : v\n", "an alias used as a mapping key must name a string at line 2 column 1"},
      {deep_flow, "YAML nesting deeper than 128 at line 1 column 129"},
      {laughs, "aliases expand to more than 1000000 values at line 6 column 36"},
      {wide_alias, "aliases expand to more than 16777216 bytes at line 2 column 69"},
      {deep_alias, "YAML nesting deeper than 128 at line 2 column 5"},
      {"? o:\t:", "mapping keys must be scalars at line 1 column 3"},
      {"a: b\n? k: \t:", "mapping keys must be scalars at line 2 column 3"},
      {"a: x\xC3(\n", "invalid UTF-8 at line 1 column 5"},
      {"a: 1\nb: \xF0\x9F\x98\n", "invalid UTF-8 at line 2 column 4"},
      {"a: \x01\n", "control characters are not allowed at line 1 column 4"},
      {"%YAML 2.0\n--- a\n", "found incompatible YAML document at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text.substr(0, 60);
  EXPECT_TRUE(error_of(deep_block).starts_with("YAML nesting deeper than 128 at line 129"));
}

TEST(ReadYaml, BuildsEachAliasFromTheNodeItsAnchorNamedThen) {
  // *b inside a's sequence takes x, the node b named at that point; after b is anchored again to
  // y, d's *b gives y. *k reads the anchored key 5 as the string "5".
  const Value value = read(
      "a: &a [&b x, {k: *b}]\n"
      "b: &b y\n"
      "c: *a\n"
      "d: [*b, *a]\n"
      "&k 5: key text\n"
      "e: *k\n");
  const Value a(json::Array{"x", Value(json::Object{{"k", "x"}})});
  EXPECT_EQ(value, Value(json::Object{{"5", "key text"},
                                      {"a", a},
                                      {"b", "y"},
                                      {"c", a},
                                      {"d", Value(json::Array{"y", a})},
                                      {"e", "5"}}));
}

// A block scalar without content lines is empty and ends where the next
// line starts, whatever its indicators and wherever it stands.
TEST(ReadYaml, EmptyBlockScalarsEndAtTheNextLine) {
  struct Case {
    std::string text;
    Value expected;
  };
  const Case cases[] = {
      {"s: |\nc: x\n", Value(json::Object{{"c", "x"}, {"s", ""}})},
      {"s: >\nc: x\n", Value(json::Object{{"c", "x"}, {"s", ""}})},
      {"s: >-\nc: x\n", Value(json::Object{{"c", "x"}, {"s", ""}})},
      {"s: |+\nc: x\n", Value(json::Object{{"c", "x"}, {"s", ""}})},
      {"m:\n  s: |\n  c: x\n",
       Value(json::Object{{"m", Value(json::Object{{"c", "x"}, {"s", ""}})}})},
      {"- |\n- x\n", Value(json::Array{"", "x"})},
      {"- >-\n- x\n", Value(json::Array{"", "x"})},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(ReadYaml, IgnoresDirectivesYamlLeavesUndefined) {
  EXPECT_EQ(read("%FOO bar baz\n--- a\n"), Value("a"));
  EXPECT_EQ(
      read("# note\n%FOO\n\n%YAML 1.2 # comment\n%TAG !e! tag:example.com,2000:\n---\n!e!x b\n"),
      Value("b"));
  EXPECT_EQ(read("%YAML 1.3\n--- c\n"), Value("c"));
  // Past the first document a directive starts another one.
  EXPECT_FALSE(read_yaml("a\n...\n%FOO\n--- b\n").has_value());
}

// The YAML 1.2 core schema as the graph documents describe it.
TEST(ReadYaml, TypesCoreSchemaScalarsAsDocumented) {
  struct Case {
    std::string scalar;
    Value expected;
  };
  const Case cases[] = {
      {"~", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"0o17", Value(15u)},
      {"0x1F", Value(31u)},
      {"+12", Value(12u)},
      {"-12", Value(-12)},
      {".inf", Value(INFINITY)},
      {"-.Inf", Value(-INFINITY)},
      {"1e3", Value(1000.0)},
      {"1.0", Value(1.0)},
      {"1_000", "1_000"},
      {"yes", "yes"},
      {"1.0.0", "1.0.0"},
      {"'true'", "true"},
      {"\"12\"", "12"},
      {"!!str 12", "12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read("v: " + c.scalar + "\n"), Value(json::Object{{"v", c.expected}})) << c.scalar;
  }
  const Value nan = read("v: .nan\n");
  EXPECT_TRUE(std::isnan(*nan.as_object().find("v")->as_f64()));
}

// Limits that hold however the text nests or how far it runs on.
TEST(ReadYaml, RefusesTextThatWouldRunPastItsBounds) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::string block_then_flow;  // 100 block levels, then 100 flow ones
  // Line n is indented n-1 spaces, so each "k:" opens one more block mapping than the line before.
  for (int level = 0; level < 100; ++level) block_then_flow += std::string(level, ' ') + "k:\n";
  block_then_flow += std::string(100, ' ') + std::string(100, '[') + "\n";
  const Case cases[] = {
      {block_then_flow, "YAML nesting deeper than 128 at line 101 column 129"},
      {"{a: [b, {c: d\n",
       "did not find expected ',' or '}' while parsing a flow mapping at line 2 column 1"},
      // An implicit key ends within 1024 characters of its start, on its line.
      {std::string(1025, 'k') + ": v\n",
       "mapping values are not allowed in this context at line 1 column 1026"},
      {"a\nb: c\n", "mapping values are not allowed in this context at line 2 column 2"},
      {"a: \xC2\x85 \xC2\x80\n", "control characters are not allowed at line 1 column 7"},
      {"a: \"\\uD800\"\n", "found an escape of an invalid Unicode character at line 1 column 5"},
      {"!e!x a\n", "found an undeclared tag handle '!e!' at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text.substr(0, 60);
  // Exactly 1024 characters is still a valid implicit key.
  EXPECT_EQ(read(std::string(1024, 'k') + ": v\n"),
            Value(json::Object{{std::string(1024, 'k'), "v"}}));
  std::string euros;
  // 1024 euro signs are 3072 bytes but 1024 characters, so the key limit counts characters; one
  // more errors at column 1026.
  for (int i = 0; i < 1024; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(read(euros + ": v\n"), Value(json::Object{{euros, "v"}}));
  EXPECT_EQ(error_of(euros + "\xE2\x82\xAC: v\n"),
            "mapping values are not allowed in this context at line 1 column 1026");
  // kMaxYamlBytes - 4 bytes plus "\na: b" is one byte over the limit; the next text is exactly
  // kMaxYamlBytes long and is read.
  EXPECT_EQ(error_of(std::string(kMaxYamlBytes - 4, '#') + "\na: b"),
            "YAML text of more than 16777216 bytes");
  EXPECT_EQ(read("#" + std::string(kMaxYamlBytes - 6, ' ') + "\na: b"),
            Value(json::Object{{"a", "b"}}));
}

// A key of a flow mapping may run on for any length: its tokens are handed
// out as they come, not held until its ':' shows.
TEST(YamlScanner, HandsOutAFlowMappingKeyBeforeItsColon) {
  // The line break settles that the mapping itself is no key.
  Scanner scanner("{\n  [a, b, c, @");
  // peek reports the scan error without consuming, and take removes each token, so tokens before
  // the bad '@' at column 13 all come out.
  std::vector<TokenKind> kinds;
  for (;;) {
    auto token = scanner.peek();
    if (!token) {
      EXPECT_EQ(token.error(), "found a character that cannot start any token at line 2 column 13");
      break;
    }
    kinds.push_back(scanner.take().kind);
  }
  using enum TokenKind;
  EXPECT_EQ(kinds, (std::vector{kFlowMappingStart, kKey, kFlowSequenceStart, kScalar, kFlowEntry,
                                kScalar, kFlowEntry, kScalar, kFlowEntry}));
}

// Keys in flow mappings may span lines and touch their ':' after quotes;
// empty keys read as "".
TEST(ReadYaml, ReadsFlowAndEmptyKeys) {
  struct Case {
    std::string text;
    Value expected;
  };
  const Case cases[] = {
      {"{multi\n  line: v, \"q\":w}\n", Value(json::Object{{"multi line", "v"}, {"q", "w"}})},
      {"{a:b, :c}\n", Value(json::Object{{":c", nullptr}, {"a:b", nullptr}})},
      {"[a: 1, : 2]\n", Value(json::Array{Value(json::Object{{"a", Value(1u)}}),
                                          Value(json::Object{{"", Value(2u)}})})},
      {": v\n", Value(json::Object{{"", "v"}})},
      {"- a\t# tab before a comment\n-\tb\n", Value(json::Array{"a", "b"})},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(ReadYaml, NestingAtTheLimitIsRead) {
  // Exactly kMaxYamlDepth levels is allowed; one more fails as deep_flow shows.
  const std::string text = std::string(kMaxYamlDepth, '[') + std::string(kMaxYamlDepth, ']');
  EXPECT_TRUE(read_yaml(text).has_value());
}

}  // namespace
}  // namespace quennal::yaml
