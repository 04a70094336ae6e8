// What component kinds make of values: texts, paths, queries, de-duplication.
#include <gtest/gtest.h>

#include "components/values.h"
#include "json/parser.h"

namespace quennal::components {
namespace {

// Assumes the text parses: every literal these tests pass in must be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ValueToTextTest, KeepsNumberFormsAndSortsKeys) {
  // A JSON null gives the empty string, and a string gives its characters without quotes or
  // escapes. Numbers keep their written form, so 2.0 stays "2.0" and does not become "2". Arrays
  // and objects come out compact.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},
      {R"("a\"b")", "a\"b"},
      {"true", "true"},
      {"2", "2"},
      {"2.0", "2.0"},
      {"-3", "-3"},
      {"[1, \"x\"]", "[1,\"x\"]"},
      // Byte order: upper case before lower case, non-ASCII last.
      {R"({"b": 1, "é": 2, "B": 3, "a": {}})", R"({"B":3,"a":{},"b":1,"é":2})"},
  };
  for (const auto& [json_text, expected] : cases) {
    EXPECT_EQ(value_to_text(parse(json_text)), expected) << json_text;
  }
}

TEST(ResolvePathTest, WalksObjectsOnly) {
  // Both the root and "a" hold a key that is the empty string, so an empty path segment is a real
  // key lookup.
  const json::Value root = parse(R"({"a": {"b": {"c": 1}, "": {"b": 2}, "n": null},
                                      "list": [{"x": 1}], "": 3})");
  struct Case {
    std::string path;
    std::optional<std::string> found;  // value_to_text of what is found
  };
  // Each dot splits the path, and every part is looked up as an object key. "a..b" goes to a, then
  // to its "" key, then to b, giving 2. "a." ends on a's "" child. Array indices are not followed,
  // so "list.0.x" finds nothing. A found null renders as "".
  const std::vector<Case> cases = {
      {"a.b.c", "1"},
      {"a..b", "2"},
      {"", "3"},
      {"a.n", ""},
      {"a.b.c.d", std::nullopt},
      {"list.0.x", std::nullopt},
      {"a.x", std::nullopt},
      {"a.", R"({"b":2})"},
      {"a.b.", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value* found = resolve_path(root, c.path);
    // ASSERT stops at the first case whose presence is wrong, before the found pointer is
    // dereferenced.
    ASSERT_EQ(found != nullptr, c.found.has_value()) << c.path;
    if (found) {
      EXPECT_EQ(value_to_text(*found), *c.found) << c.path;
    }
  }
}

// A name that holds a non-empty channel value gives that value's text, so 5 becomes "5". An
// empty-string channel and an unknown name both fall back to the name itself.
TEST(QueryTextTest, ChannelTextElseLiteral) {
  const json::Object channels = parse(R"({"q": "from channel", "empty": "", "n": 5})").as_object();
  EXPECT_EQ(query_text(channels, "q"), "from channel");
  EXPECT_EQ(query_text(channels, "n"), "5");
  EXPECT_EQ(query_text(channels, "empty"), "empty");
  EXPECT_EQ(query_text(channels, "what is bm25"), "what is bm25");
}

TEST(DedupeArrayTest, FirstPerKeyText) {
  struct Case {
    std::string items;
    std::optional<std::string> key;
    std::string expected;
  };
  // Duplicates are found by value_to_text. With key "id", 1 and "1" both give "1", so the second
  // item is dropped. With no key, 2 and "2" collide, and null and "" both give "". That leaves [2,
  // 2.0, null].
  const std::vector<Case> cases = {
      {R"([{"id":1},{"id":"1"}])", "id", R"([{"id":1}])"},
      {R"([{"id":1},{"id":"1"}])", std::nullopt, R"([{"id":1},{"id":"1"}])"},
      // Objects without the key and non-objects use their whole text.
      {R"([{"x":1},{"x":1},"a","a",{"id":"a"}])", "id", R"([{"x":1},"a"])"},
      {R"([2, 2.0, "2", null, ""])", std::nullopt, R"([2,2.0,null])"},
  };
  for (const Case& c : cases) {
    // The result is compared as a parsed value, not as text.
    EXPECT_EQ(json::Value(dedupe_array(parse(c.items).as_array(), c.key)), parse(c.expected))
        << c.items;
  }
}

}  // namespace
}  // namespace quennal::components
