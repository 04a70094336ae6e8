/*
 * Tests describe_graph, which renders a definition as a header line followed by one indented line
 * per node, and terminal_quoted, which quotes text for display on a terminal. A node line shows
 * the label only when it is non-empty and differs from the id. It then lists edge targets with
 * their conditions and ends with any fan-out.
 */
#include "graph-model/description.h"

#include <gtest/gtest.h>

#include <string>

#include "graph-model/json_form.h"

namespace quennal::graph {
namespace {

TEST(DescribeGraph, ListsNodesWithWhereTheyLead) {
  auto definition = read_graph_definition(
      R"({"id":"g","version":"1","name":"Support","channels":{},"nodes":[)"
      R"({"id":"a","type":"agent","label":"Ask","fanOut":{"parallelTo":["b","c"],"joinAt":"d"}},)"
      R"({"id":"b","type":"tool","label":"b"},{"id":"d","type":"human-gate","label":""}],)"
      R"("edges":[{"id":"e1","from":"a","to":"b","type":"conditional","condition":"ready"},)"
      R"({"id":"e2","from":"a","to":"d","type":"default"}],"entryNodeId":"a"})");
  ASSERT_TRUE(definition.has_value());
  EXPECT_EQ(describe_graph(*definition),
            "Graph 'g' 'Support': 3 nodes, 2 edges, entry 'a'\n"
            "  'a' agent 'Ask' -> 'b' if 'ready', 'd'; fans out to 'b', 'c' and joins at 'd'\n"
            "  'b' tool\n"
            "  'd' human-gate");
}

TEST(DescribeGraph, BoundsTheListOfNodes) {
  GraphDefinition definition;
  // With 60 nodes, the list shows 0 through 49 and ends by counting the remaining 10.
  for (int i = 0; i < 60; ++i) definition.nodes.push_back({.id = NodeId(std::to_string(i))});
  const std::string text = describe_graph(definition);
  EXPECT_NE(text.find("\n  '49' action\n  \xe2\x80\xa6 10 more nodes"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("10 more nodes")) << text;
}

TEST(TerminalQuoted, EscapesWhatATerminalWouldObey) {
  // Single quotes and backslashes are escaped, and control bytes, including the two-byte one
  // marked csi, become hex escapes. Other UTF-8 text, such as the pair marked nbsp or the symbols
  // below, passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"it's \\", R"('it\'s \\')"},
      {"line\nnext\ttab", R"('line\nnext\ttab')"},
      {"\x1b[31mred\x7f", R"('\x1b[31mred\x7f')"},
      {"csi \xc2\x9b and \xc2\xa0 nbsp", "'csi \\x9b and \xc2\xa0 nbsp'"},
      {"π ≠ ∞ 🚀", "'π ≠ ∞ 🚀'"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(terminal_quoted(text), expected) << text;
}

}  // namespace
}  // namespace quennal::graph
