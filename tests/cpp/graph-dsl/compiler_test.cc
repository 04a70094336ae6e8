/*
 * Tests the path from YAML text to a graph definition. compile_graph_yaml turns the text into a
 * definition, and two helpers reduce each result to its written JSON or to its error message, so
 * every case compares as a string. The cases pin which fields the written definition carries. They
 * show that parsing, DSL validation and structural validation run in that order, and that the
 * first stage to fail gives the whole error. A cycle warning never stops a compile, and a last
 * case calls transform_graph directly on a hand-built tree.
 */
#include "graph-dsl/compiler.h"

#include <gtest/gtest.h>

#include <string>

#include "graph-dsl/transformer.h"
#include "graph-model/json_form.h"

namespace quennal::dsl {
namespace {

// Shared document with two nodes and one edge but no entryNodeId, so each case appends its own
// entry line, right or wrong, after it.
const std::string kTwoNodes =
    "id: g\nversion: 1.0.0\nname: Two nodes\n"
    "nodes:\n  - {id: a, label: A}\n  - {id: b, label: B}\n"
    "edges:\n  - {id: e1, from: a, to: b}\n";

// Returns the written JSON of a successful compile. On failure it marks the test failed with the
// YAML and the error text, and returns an empty string so the caller's comparison also fails
// instead of dereferencing an error.
std::string compiled_json(const std::string& yaml) {
  auto definition = compile_graph_yaml(yaml);
  // gtest builds the streamed message only when the expectation fails, so error() is reached only
  // when there is an error to read.
  EXPECT_TRUE(definition.has_value()) << yaml << "\n" << definition.error().message();
  return definition ? graph::write_graph_definition(*definition) : std::string();
}

// Mirror of compiled_json: it expects the compile to fail and returns the message, or an empty
// string when the compile unexpectedly succeeds.
std::string error_text(const std::string& yaml) {
  auto definition = compile_graph_yaml(yaml);
  EXPECT_FALSE(definition.has_value()) << yaml;
  return definition ? std::string() : definition.error().message();
}

TEST(CompileGraphYaml, WritesTheDefinitionWithOnlyWhatTheDocumentGives) {
  // Only the fields the document gives are written, with no recursionLimit. A node without a type
  // comes out as action and an edge without a type as default, while channels is always written,
  // here as an empty object.
  EXPECT_EQ(
      compiled_json(kTwoNodes + "entryNodeId: a\n"),
      R"({"id":"g","version":"1.0.0","name":"Two nodes","channels":{},)"
      R"("nodes":[{"id":"a","type":"action","label":"A"},{"id":"b","type":"action","label":"B"}],)"
      R"("edges":[{"id":"e1","from":"a","to":"b","type":"default"}],"entryNodeId":"a"})");
}

TEST(CompileGraphYaml, CarriesChannelsReferencesAndConditions) {
  const std::string yaml =
      "id: g\nversion: 2.0.0\nname: G\nentryNodeId: s\nrecursionLimit: 5\n"
      "channels:\n  zeta: {type: list, reducer: append, default: [1, 2.5]}\n"
      "  alpha: {default: null}\n"
      "nodes:\n  - {id: s, type: subgraph, graph: payments@2.0.1}\n"
      "  - {id: t, type: action, graph: audit@1.0.0}\n"
      "edges:\n  - {id: e1, from: s, to: t, type: conditional, condition: ' ok '}\n"
      "  - {id: e2, from: t, to: s}\n";
  // Channels are written sorted by name, alpha before zeta, whatever their document order. A
  // channel with only a default gets type unknown and reducer replace. The graph reference keeps
  // only its name as subgraphId, even on an action node, and the condition ' ok ' stays untrimmed.
  EXPECT_EQ(compiled_json(yaml),
            R"({"id":"g","version":"2.0.0","name":"G","recursionLimit":5,)"
            R"("channels":{"alpha":{"type":"unknown","reducer":"replace","default":null},)"
            R"("zeta":{"type":"list","reducer":"append","default":[1,2.5]}},)"
            R"("nodes":[{"id":"s","type":"subgraph","label":"","subgraphId":"payments"},)"
            R"({"id":"t","type":"action","label":"","subgraphId":"audit"}],)"
            R"("edges":[{"id":"e1","from":"s","to":"t","type":"conditional","condition":" ok "},)"
            R"({"id":"e2","from":"t","to":"s","type":"default"}],"entryNodeId":"s"})");
}

// A YAML ~ default is held in memory as a present JSON null and written out as null. Reading that
// JSON back turns the null into an absent default, so the null lasts only until the round trip.
TEST(CompileGraphYaml, NullChannelDefaultStaysPresentUntilReadBack) {
  auto definition = compile_graph_yaml(kTwoNodes + "entryNodeId: a\nchannels: {c: {default: ~}}\n");
  ASSERT_TRUE(definition.has_value());
  EXPECT_EQ(definition->channels.at("c").default_value, json::Value(nullptr));
  auto reread = graph::read_graph_definition(graph::write_graph_definition(*definition));
  ASSERT_TRUE(reread.has_value());
  EXPECT_FALSE(reread->channels.at("c").default_value.has_value());
}

TEST(CompileGraphYaml, FirstFailingStageGivesTheError) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string expected;
  };
  const Case cases[] = {
      {"empty text", "", "failed to parse graph YAML: no YAML document in the text"},
      {"two documents", "a: 1\n---\nb: 2\n",
       "failed to parse graph YAML: more than one YAML document in the text at line 2 column 1"},
      {"unknown entry", kTwoNodes + "entryNodeId: start\n",
       "graph DSL validation failed: Entry node 'start' does not exist. (graph.yaml:1:1)"},
      {"entry and edge",
       "entryNodeId: start\nnodes: [{id: a}]\nedges: [{id: e1, from: a, to: x}]\n",
       "graph DSL validation failed: Entry node 'start' does not exist. (graph.yaml:1:1); "
       "Edge 'e1' references unknown nodes. (graph.yaml:1:1)"},
      {"DSL errors stop the structural stage", "entryNodeId: start\nnodes: [{id: a}, {id: a}]\n",
       "graph DSL validation failed: Entry node 'start' does not exist. (graph.yaml:1:1)"},
      {"blank condition on a default edge",
       kTwoNodes + "entryNodeId: a\nedges: [{id: e1, from: a, to: b, condition: '  '}]\n",
       "graph DSL validation failed: Edge 'e1' has an empty condition. (graph.yaml:1:1)"},
      {"malformed reference reads as missing",
       "entryNodeId: s\nnodes: [{id: s, type: subgraph, graph: payments@2.0}]\n",
       "graph DSL validation failed: Subgraph node 's' requires a graph reference. "
       "(graph.yaml:1:1)"},
      {"structural findings",
       "entryNodeId: a\nnodes: [{id: a}, {id: a}]\n"
       "edges: [{id: e2, from: a, to: a, type: conditional}]\n",
       "graph structural validation failed: Duplicate node id 'a'.; "
       "Conditional edge 'e2' requires a non-empty named condition."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.yaml), c.expected) << c.name;
}

// The block label indicator with no indented text below it gives an empty label, and the following
// type: tool line is still read as the node's type. With no id, version or name in the document,
// those come out as empty strings.
TEST(CompileGraphYaml, EmptyBlockLabelLeavesTheNextKeyAlone) {
  EXPECT_EQ(compiled_json("entryNodeId: a\nnodes:\n  - id: a\n    label: |\n    type: tool\n"),
            R"({"id":"","version":"","name":"","channels":{},)"
            R"("nodes":[{"id":"a","type":"tool","label":""}],"edges":[],"entryNodeId":"a"})");
}

TEST(CompileGraphYaml, CycleWarningNeverFailsTheCompile) {
  const std::string loop =
      kTwoNodes + "entryNodeId: a\nedges: [{id: e1, from: a, to: b}, {id: e2, from: b, to: a}]\n";
  // A two-node loop without recursionLimit yields only a warning, and with a limit it yields
  // nothing; both compile.
  EXPECT_TRUE(compile_graph_yaml(loop).has_value());
  EXPECT_TRUE(compile_graph_yaml(loop + "recursionLimit: 3\n").has_value());
}

TEST(TransformGraph, LaterChannelOfTheSameNameWins) {
  GraphAst tree;
  // Two channels share the name c; the map keyed by name ends up holding the later one.
  tree.channels = {{.name = "c", .type = "first"}, {.name = "c", .type = "second"}};
  EXPECT_EQ(transform_graph(tree).channels.at("c").type, "second");
}

}  // namespace
}  // namespace quennal::dsl
