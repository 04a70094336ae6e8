/*
 * Tests the JSON form of a graph definition. read_graph_definition reads the whole form,
 * read_graph_outline reads only what validation uses, and write_graph_definition writes it back.
 * root builds the smallest readable document around optional pieces, and the two error helpers
 * reduce a read to its message or <ok>. The cases require the outline to fail exactly where and as
 * the full read does, and otherwise to validate to the same findings. Writing keeps declared field
 * order, sorts map keys and round-trips.
 */
#include "graph-model/json_form.h"

#include <gtest/gtest.h>

#include <string>

namespace quennal::graph {
namespace {

// The smallest readable definition, with room for one more root member.
std::string root(const std::string& extra = "", const std::string& nodes = "[]",
                 const std::string& edges = "[]", const std::string& channels = "{}") {
  // Fields come in declared order and extra goes just before the closing brace, so its text must
  // start with a comma. root() is 89 characters long, so in root() + " x" the x lands at column
  // 91.
  return R"({"id":"g","version":"1","name":"n","channels":)" + channels + R"(,"nodes":)" + nodes +
         R"(,"edges":)" + edges + R"(,"entryNodeId":"a")" + extra + "}";
}

// <ok> stands for success, so a case that expected an error shows a readable mismatch.
std::string read_error(const std::string& text) {
  auto definition = read_graph_definition(text);
  return definition ? "<ok>" : definition.error().message();
}

std::string outline_error(const std::string& text) {
  auto outline = read_graph_outline(text);
  return outline ? "<ok>" : outline.error().message();
}

TEST(ReadGraphDefinition, ReportsTheFirstProblemWithItsPosition) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The first missing field is named in declared order, id before version, at the position where
  // the object closes (column 2 for {}). Duplicate keys are errors, enum names are case-sensitive,
  // and recursionLimit must be an integer within u32 range. Any quoted value longer than 256 bytes
  // is cut to 256 bytes, followed by its full byte length.
  const Case cases[] = {
      {"empty object names id first", "{}", "missing field `id` at line 1 column 2"},
      {"id and version missing",
       R"({"name":"n","channels":{},"nodes":[],"edges":[],"entryNodeId":"a"})",
       "missing field `id` at line 1 column 66"},
      {"channels missing",
       R"({"id":"g","version":"1","name":"n","nodes":[],"edges":[],"entryNodeId":"a"})",
       "missing field `channels` at line 1 column 75"},
      {"node label missing", root("", R"([{"id":"a","type":"action"}])"),
       "missing field `label` at line 1 column 84"},
      {"duplicate root key", R"({"id":"g","id":"h"})", "duplicate field `id` at line 1 column 15"},
      {"edge type is case-sensitive",
       root("", "[]", R"([{"id":"e","from":"a","to":"b","type":"Conditional"}])"),
       "unknown variant `Conditional`, expected `default` or `conditional` at line 1 column 119"},
      {"node type lists five names", root("", R"([{"id":"a","type":"step","label":""}])"),
       "unknown variant `step`, expected one of `action`, `agent`, `tool`, `human-gate`, "
       "`subgraph` at line 1 column 81"},
      {"recursion limit too large", root(R"(,"recursionLimit":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 116"},
      {"recursion limit negative", root(R"(,"recursionLimit":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 108"},
      {"recursion limit fraction", root(R"(,"recursionLimit":2.5)"),
       "invalid type: floating point `2.5`, expected u32 at line 1 column 109"},
      {"recursion limit text", root(R"(,"recursionLimit":"3")"),
       "invalid type: string \"3\", expected u32 at line 1 column 109"},
      {"root not an object", "[]",
       "invalid type: sequence, expected struct GraphDefinition at line 1 column 1"},
      {"trailing text", root() + " x", "trailing characters at line 1 column 91"},
      {"malformed", "[", "EOF while parsing a list at line 1 column 1"},
      {"long variant is cut",
       root("", R"([{"id":"a","type":")" + std::string(1000, 's') + R"(","label":""}])"),
       "unknown variant `" + std::string(256, 's') +
           "\u2026 (1000 bytes)`, expected one of `action`, `agent`, "
           "`tool`, `human-gate`, `subgraph` at line 1 column 1077"},
      {"long text is cut", root(R"(,"recursionLimit":")" + std::string(300, '3') + "\""),
       "invalid type: string \"" + std::string(256, '3') +
           "\u2026 (300 bytes)\", expected u32 at line 1 column 408"},
  };
  for (const Case& c : cases) {
    // Both readers must give the same message for every case.
    EXPECT_EQ(read_error(c.text), c.message) << c.name;
    EXPECT_EQ(outline_error(c.text), c.message) << c.name;
  }
}

// The outline skips what the validator never looks at; it must fail where
// the full read fails and validate to the same findings where it succeeds.
TEST(ReadGraphOutline, AgreesWithTheFullReadAndValidation) {
  const std::string node_a = R"({"id":"a","type":"tool","label":"A"})";
  // Cases cover duplicate and escaped ids, conditions that are null, empty or whitespace-only, and
  // metadata that is malformed, out of range, a lone surrogate or deeply nested. The outline does
  // not keep that metadata but must still accept or refuse it as the full read does.
  const std::string cases[] = {
      root(),
      root("", "[" + node_a + "," + node_a + R"(,{"id":"\u0061","type":"agent","label":""}])"),
      root(
          "", R"([{"id":"a\"b","type":"tool","label":"x","metadata":{"k":[1,2.5e3,"\u00e9"]}}])",
          R"([{"id":"e","from":"a\"b","to":"a","type":"default"},{"id":"\u0065","from":"q","to":"a","type":"conditional"}])"),
      root("", "[" + node_a + "]",
           R"([{"id":"e1","from":"a","to":"a","type":"conditional","condition":"\u3000\t"},)"
           R"({"id":"e2","from":"a","to":"a","type":"conditional","condition":" ready "},)"
           R"({"id":"e3","from":"a","to":"a","type":"conditional","condition":null},)"
           R"({"condition":"","type":"conditional","to":"a","from":"a","id":"e4"}])"),
      root(R"(,"metadata":{"a":[{"b":null}],"a":true})",
           R"([{"id":"a","type":"tool","label":"A","metadata":[]}])"),
      root(R"(,"metadata":{"a":1e999})"),
      root(R"(,"metadata":[1,])"),
      root(R"(,"metadata":"\ud800")"),
      root(R"(,"metadata":)" + std::string(200, '[') + std::string(200, ']')),
      root("", R"([{"id":"a","type":"tool","label":"A","metadata":{"x":-01}}])"),
      root("", R"([{"id":"a","type":"tool","label":"A","metadata":tru}])"),
      root("", R"([{"id":"a","type":"tool","label":"A","metadata":{"x" 1}}])"),
      root("", R"([{"id":"a","type":"tool","label":7}])"),
      root("", R"([{"id":"a","type":"tool","label":"A","metadata":null,"metadata":null}])"),
      root("", R"([{"id":"a","type":"tool","label":"A","fanOut":{"parallelTo":["b"]}}])"),
      root("", R"([{"id":"a","type":"tool","label":"A","inputMapping":{"k":1}}])"),
      root("", "[]", R"([{"id":"e","from":"a","to":"b","type":"default","condition":5}])"),
      root("", "[]", R"([{"id":"e","from":"a","to":"b"}])"),
      root(R"(,"recursionLimit":1.5)"),
      root("", "[]", "[]", R"({"c":{"type":"t","reducer":"sum"}})"),
      root() + "]",
  };
  for (const std::string& text : cases) {
    auto definition = read_graph_definition(text);
    auto outline = read_graph_outline(text);
    // A disagreement on success is fatal, because the branches below read from both results.
    ASSERT_EQ(outline.has_value(), definition.has_value()) << text;
    if (!definition) {
      EXPECT_EQ(outline.error().message(), definition.error().message()) << text;
      continue;
    }
    // Where both reads succeed, validation findings must be equal, so the outline must keep
    // everything validation looks at.
    EXPECT_EQ(validate_graph(*outline), validate_graph(*definition)) << text;
  }
}

TEST(ReadGraphDefinition, NullMeansAbsentAndUnknownKeysAreDropped) {
  // A null recursionLimit, metadata or channel default counts as absent, and unknown keys at any
  // depth are dropped. An empty inputMapping stays present, so the writer omits the absent default
  // and the unknown keys but keeps inputMapping {}.
  const std::string text = root(
      R"(,"recursionLimit":null,"metadata":null,"extra":{"deep":[1,{"x":2}]})",
      R"([{"id":"a","type":"human-gate","label":"A","description":"ignored","metadata":null,"inputMapping":{}}])",
      "[]", R"({"c":{"type":"t","reducer":"append","default":null}})");
  auto definition = read_graph_definition(text);
  ASSERT_TRUE(definition) << definition.error().message();
  EXPECT_FALSE(definition->recursion_limit);
  EXPECT_FALSE(definition->metadata);
  EXPECT_FALSE(definition->channels.at("c").default_value);
  ASSERT_TRUE(definition->nodes[0].input_mapping);
  EXPECT_TRUE(definition->nodes[0].input_mapping->empty());
  EXPECT_EQ(
      write_graph_definition(*definition),
      R"({"id":"g","version":"1","name":"n","channels":{"c":{"type":"t","reducer":"append"}},)"
      R"("nodes":[{"id":"a","type":"human-gate","label":"A","inputMapping":{}}],"edges":[],)"
      R"("entryNodeId":"a"})");
}

TEST(WriteGraphDefinition, KeepsDeclaredOrderSortsMapsAndRoundTrips) {
  // Keys arrive in scrambled order and channel z appears twice; the later z, with type second, is
  // kept.
  const std::string text =
      R"({"metadata":{"z":1,"a":2.0},"entryNodeId":"b","edges":[)"
      R"({"condition":"ok","type":"conditional","to":"a","from":"b","id":"e"}],)"
      R"("nodes":[{"id":"b","type":"agent","label":"B","retryPolicy":{"backoffMs":5,"maxAttempts":3},)"
      R"("fanOut":{"joinAt":"a","parallelTo":["x","y"]},"outputMapping":{"z":"1","a":"2"},"subgraphId":"s"},)"
      R"({"id":"a","type":"tool","label":"A"}],)"
      R"("channels":{"z":{"type":"t","reducer":"merge","default":{"k":[]}},"a":{"type":"u","reducer":"replace"},)"
      R"("z":{"type":"second","reducer":"replace"}},)"
      R"("recursionLimit":0,"name":"n","version":"v","id":"g"})";
  auto definition = read_graph_definition(text);
  ASSERT_TRUE(definition) << definition.error().message();
  const std::string written = write_graph_definition(*definition);
  // The written form follows declared field order, sorts channels, outputMapping and metadata by
  // key, writes a recursionLimit of 0, and keeps 2.0 as written. Reading it again gives an equal
  // definition that writes the same bytes.
  EXPECT_EQ(
      written,
      R"({"id":"g","version":"v","name":"n","recursionLimit":0,"channels":{"a":{"type":"u","reducer":"replace"},)"
      R"("z":{"type":"second","reducer":"replace"}},"nodes":[{"id":"b","type":"agent","label":"B","subgraphId":"s",)"
      R"("outputMapping":{"a":"2","z":"1"},"fanOut":{"parallelTo":["x","y"],"joinAt":"a"},)"
      R"("retryPolicy":{"maxAttempts":3,"backoffMs":5}},{"id":"a","type":"tool","label":"A"}],)"
      R"("edges":[{"id":"e","from":"b","to":"a","type":"conditional","condition":"ok"}],"entryNodeId":"b",)"
      R"("metadata":{"a":2.0,"z":1}})");
  auto again = read_graph_definition(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *definition);
  EXPECT_EQ(write_graph_definition(*again), written);
}

TEST(WriteGraphDefinition, PresentNullDefaultBuiltInMemoryIsWrittenAsNull) {
  GraphDefinition definition;
  // A present null default built in memory is written as null. A null read from JSON, by contrast,
  // is read back as absent and so is not written.
  definition.channels["c"] = ChannelDefinition{"t", ChannelReducer::kReplace, json::Value()};
  EXPECT_NE(write_graph_definition(definition)
                .find(R"("c":{"type":"t","reducer":"replace","default":null})"),
            std::string::npos);
}

}  // namespace
}  // namespace quennal::graph
