/*
 * Tests the text helpers the components share, mostly as tables looped over with the input
 * streamed so a failing row is named. value_to_text's forms run through the rest: numbers keep
 * their written form and null becomes empty text. That is why dedupe keeps 2.0 apart from 2 but
 * treats null and "" as one key, and why a template prints 2.0.
 */
#include "components/helpers.h"

#include <gtest/gtest.h>

#include "json/parser.h"
#include "retrieval/similarity.h"

namespace quennal::components {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Strings come out without quotes or escapes, and null as empty text, so null and "" print alike.
TEST(ValueToTextTest, KeepsNumberFormsAndSortsKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},          {R"("a\"b")", "a\"b"}, {"true", "true"},
      {"2", "2"},            {"2.0", "2.0"},        {"-3", "-3"},
      {"[1, \"x\"]", "[1,\"x\"]"},
      // Byte order: upper case before lower case, non-ASCII last.
      {R"({"b": 1, "é": 2, "B": 3, "a": {}})", R"({"B":3,"a":{},"b":1,"é":2})"},
  };
  for (const auto& [json_text, expected] : cases) {
    EXPECT_EQ(value_to_text(parse(json_text)), expected) << json_text;
  }
}

// Paths split on every '.', and each piece, even an empty one, is a key. "a..b" walks a, "" and b
// to reach 2, "a." ends at a's "" key, and "" alone is the root's "" key. Arrays are never
// indexed, so "list.0.x" is not found, while a found null counts as found.
TEST(ResolvePathTest, WalksObjectsOnly) {
  const json::Value root = parse(R"({"a": {"b": {"c": 1}, "": {"b": 2}, "n": null},
                                      "list": [{"x": 1}], "": 3})");
  struct Case {
    std::string path;
    std::optional<std::string> found;  // value_to_text of what is found
  };
  const std::vector<Case> cases = {
      {"a.b.c", "1"},       {"a..b", "2"},     {"", "3"},        {"a.n", ""},
      {"a.b.c.d", std::nullopt}, {"list.0.x", std::nullopt}, {"a.x", std::nullopt},
      {"a.", R"({"b":2})"}, {"a.b.", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value* found = resolve_path(root, c.path);
    ASSERT_EQ(found != nullptr, c.found.has_value()) << c.path;
    if (found) {
      EXPECT_EQ(value_to_text(*found), *c.found) << c.path;
    }
  }
}

TEST(FieldPredicateTest, OperatorTable) {
  struct Case {
    std::string op;
    std::optional<std::string> found;  // JSON, or absent for not found
    std::string expected;              // JSON
    bool result;
  };
  const std::vector<Case> cases = {
      {"equals", "1", R"("1")", true},       {"equals", std::nullopt, "null", false},
      {"equals", "2.0", "2", false},         {"notEquals", std::nullopt, "1", true},
      {"notEquals", R"("a")", R"("a")", false}, {"contains", R"("hello")", R"("ell")", true},
      {"contains", R"("x")", R"("")", true},   {"contains", std::nullopt, R"("")", false},
      {"contains", "[1,2]", R"(",")", true},   {"gt", "3", "2.5", true},
      {"gt", R"("3")", "2", false},            {"gte", "2", "2.0", true},
      {"lt", "-1", "0", true},                 {"lte", "1", "null", false},
      {"exists", "null", "0", true},           {"exists", std::nullopt, "0", false},
      {"absent", std::nullopt, "0", true},     {"absent", "null", "0", false},
  };
  for (const Case& c : cases) {
    const std::optional<FieldOp> op = parse_field_op(c.op);
    ASSERT_TRUE(op) << c.op;
    const std::optional<json::Value> found =
        c.found ? std::optional<json::Value>(parse(*c.found)) : std::nullopt;
    EXPECT_EQ(field_matches(*op, found ? &*found : nullptr, parse(c.expected)), c.result)
        << c.op << " " << c.found.value_or("<absent>") << " " << c.expected;
  }
  EXPECT_FALSE(parse_field_op("Equals"));
  EXPECT_FALSE(parse_field_op(""));
}

// A channel holding a non-empty string gives that string, and a number gives its text. An empty
// string or an unknown name falls back to the name itself as literal text.
TEST(QueryTextTest, ChannelTextElseLiteral) {
  const json::Object channels = parse(R"({"q": "from channel", "empty": "", "n": 5})").as_object();
  EXPECT_EQ(query_text(channels, "q"), "from channel");
  EXPECT_EQ(query_text(channels, "n"), "5");
  EXPECT_EQ(query_text(channels, "empty"), "empty");
  EXPECT_EQ(query_text(channels, "what is bm25"), "what is bm25");
}

// Embeddings have four entries, and the empty text gives all zeros. Cosine with a zero or empty
// vector is 0 rather than a division by zero, and vectors of unequal length still compare: {1,0}
// against {2} gives 1.
TEST(EmbeddingTest, MockEmbedAndCosine) {
  EXPECT_EQ(mock_embed("ab"), (std::vector<double>{0, 1, 1, 0}));
  EXPECT_EQ(mock_embed("é€"), (std::vector<double>{1, 1, 0, 0}));  // U+E9, U+20AC
  const std::vector<double> zero = mock_embed("");
  EXPECT_EQ(zero, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(retrieval::cosine_similarity(zero, mock_embed("abc")), 0);
  EXPECT_EQ(retrieval::cosine_similarity({}, {}), 0);
  EXPECT_DOUBLE_EQ(retrieval::cosine_similarity(std::vector<double>{1, 0}, std::vector<double>{2}), 1);
  EXPECT_DOUBLE_EQ(retrieval::cosine_similarity(std::vector<double>{1, 1}, std::vector<double>{1, -1}), 0);
}

// The first item per key text wins, so 1 and "1" collide under "id". The object {"id":"a"} is
// dropped because its key text equals the earlier string "a".
TEST(DedupeArrayTest, FirstPerKeyText) {
  struct Case {
    std::string items;
    std::optional<std::string> key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"([{"id":1},{"id":"1"}])", "id", R"([{"id":1}])"},
      {R"([{"id":1},{"id":"1"}])", std::nullopt, R"([{"id":1},{"id":"1"}])"},
      // Objects without the key and non-objects use their whole text.
      {R"([{"x":1},{"x":1},"a","a",{"id":"a"}])", "id", R"([{"x":1},"a"])"},
      {R"([2, 2.0, "2", null, ""])", std::nullopt, R"([2,2.0,null])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Value(dedupe_array(parse(c.items).as_array(), c.key)), parse(c.expected))
        << c.items;
  }
}

// Names run from {{ to the first }} and are trimmed of spaces, tabs and U+3000. A missing name
// renders empty, an unclosed {{ stays literal, and {{}} looks up the key "".
TEST(RenderTemplateTest, ReplacesClosedNames) {
  const json::Object values = parse(R"({"a": "x", "question": "why", "n": 2.0, "": "E"})").as_object();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q: {{ question }}!", "Q: why!"},
      {"Q: {{missing}}!", "Q: !"},
      {"{{a}} {{", "x {{"},
      {"{{a} }}", ""},  // the name "a}" is absent
      {"{{{a}}", ""},   // the name "{a" is absent
      {"{{\u3000a\t}}{{n}}", "x2.0"},
      {"{{}}|{a}|}}", "E|{a}|}}"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(render_template(text, values), expected) << text;
  }
}

// Text from a '<' to the next '>' is dropped, and so is a lone '>'. Entities stay as written, and
// an unclosed tag drops the rest of the text.
TEST(StripHtmlTagsTest, DropsTagsAndAngleBrackets) {
  EXPECT_EQ(strip_html_tags("a<b>c</b>d>e"), "acde");
  EXPECT_EQ(strip_html_tags("é<span title='€'>ü</span>&amp;"), "éü&amp;");
  EXPECT_EQ(strip_html_tags("open <tag never closed"), "open ");
}

TEST(SegmentSentencesTest, SplitsAfterTerminators) {
  using Pieces = std::vector<std::string_view>;
  // Each '.', '?' or '!' ends a piece, so "..." gives three pieces. Pieces are trimmed of ASCII
  // and Unicode spaces, and empty ones are dropped.
  EXPECT_EQ(segment_sentences("Hi. Who? x"), (Pieces{"Hi.", "Who?", "x"}));
  EXPECT_EQ(segment_sentences("Wait... no"), (Pieces{"Wait.", ".", ".", "no"}));
  EXPECT_EQ(segment_sentences("\u00a0Ça va!\u2003 Oui.  "), (Pieces{"Ça va!", "Oui."}));
  EXPECT_EQ(segment_sentences(" \n "), Pieces{});
}

}  // namespace
}  // namespace quennal::components
