/*
 * Tests validate_graph_ast and has_cycle on hand-built trees. The node, edge and graph helpers
 * give each kind of element its own fixed location, so each finding's text shows which element it
 * was attached to. findings flattens the diagnostics into strings, adding a warning prefix where
 * the severity calls for one. The cases pin the order of the checks, and show that duplicate ids
 * are left to a later stage and that the cycle check starts only from declared nodes.
 */
#include "graph-dsl/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quennal::dsl {
namespace {

// A distinct name and line for each kind lets the expected strings show whether a finding sits on
// the graph, a node, an edge or a condition.
const Loc kGraphLoc{"graph", 1, 1};
const Loc kNodeLoc{"node", 2, 1};
const Loc kEdgeLoc{"edge", 3, 1};
const Loc kConditionLoc{"condition", 4, 1};

NodeAst node(std::string id, graph::NodeType type = graph::NodeType::kAction,
             std::optional<VersionedRef> ref = std::nullopt) {
  return {.id = std::move(id), .type = type, .graph_ref = std::move(ref), .loc = kNodeLoc};
}

EdgeAst edge(std::string id, std::string from, std::string to,
             std::optional<std::string> condition = std::nullopt) {
  EdgeAst edge{.id = std::move(id), .from = std::move(from), .to = std::move(to), .loc = kEdgeLoc};
  // Only a given condition is attached, so an edge built without one has no condition at all,
  // which differs from an empty condition.
  if (condition) edge.condition = ConditionAst{*condition, kConditionLoc};
  return edge;
}

GraphAst graph(std::vector<NodeAst> nodes, std::vector<EdgeAst> edges, std::string entry,
               std::optional<std::uint32_t> limit = std::nullopt) {
  return {.entry_node_id = std::move(entry),
          .recursion_limit = limit,
          .nodes = std::move(nodes),
          .edges = std::move(edges),
          .loc = kGraphLoc};
}

// "message @ location" for errors, "warning: message @ location" for warnings.
std::vector<std::string> findings(const GraphAst& tree) {
  std::vector<std::string> out;
  // Severity is the only thing that changes the prefix; errors get none.
  for (const Diagnostic& d : validate_graph_ast(tree)) {
    out.push_back((d.severity == Severity::kWarning ? "warning: " : "") + d.message + " @ " +
                  to_string(d.location));
  }
  return out;
}

TEST(ValidateGraphAst, ReportsFindingsInCheckOrder) {
  using graph::NodeType;
  struct Case {
    std::string name;
    GraphAst tree;
    std::vector<std::string> expected;
  };
  // Findings follow the check order: the entry check first, then each edge's unknown-node check
  // followed by its empty-condition check, then each subgraph node's reference checks, and the
  // cycle warning last. Whitespace-only conditions, including Unicode spaces, count as empty.
  // Several cycles give one warning, and any present limit, even zero, silences it. An empty entry
  // id is still reported as missing.
  const Case cases[] = {
      {"sound", graph({node("a"), node("b")}, {edge("e1", "a", "b")}, "a"), {}},
      {"duplicates are not this stage's business",
       graph({node("a"), node("a")}, {edge("e", "a", "a", "x"), edge("e", "a", "a", "y")}, "a", 1),
       {}},
      {"every check in order",
       graph({node("s1", NodeType::kSubgraph), node("a"),
              node("s2", NodeType::kSubgraph, VersionedRef{"pay", "2.0"})},
             {edge("e1", "a", "zz"), edge("e2", "yy", "zz", " \t\u2003"), edge("e3", "a", "a", "")},
             "start"),
       {"Entry node 'start' does not exist. @ graph:1:1",
        "Edge 'e1' references unknown nodes. @ edge:3:1",
        "Edge 'e2' references unknown nodes. @ edge:3:1",
        "Edge 'e2' has an empty condition. @ condition:4:1",
        "Edge 'e3' has an empty condition. @ condition:4:1",
        "Subgraph node 's1' requires a graph reference. @ node:2:1",
        "Subgraph ref version '2.0' is invalid semver. @ node:2:1",
        "warning: Graph contains cycles but recursionLimit is missing. @ graph:1:1"}},
      {"conditions with content are fine untrimmed",
       graph({node("a"), node("b")}, {edge("e1", "a", "b", " ready ")}, "a"),
       {}},
      {"a reference on another node type is not checked",
       graph({node("a", NodeType::kAction, VersionedRef{"x", "bad"})}, {}, "a"),
       {}},
      {"valid subgraph reference",
       graph({node("s", NodeType::kSubgraph, VersionedRef{"p", "2.0.1"})}, {}, "s"),
       {}},
      {"cycle warned once without a limit",
       graph({node("a"), node("b")},
             {edge("e1", "a", "b"), edge("e2", "b", "a"), edge("e3", "a", "a")}, "a"),
       {"warning: Graph contains cycles but recursionLimit is missing. @ graph:1:1"}},
      {"a limit of zero silences the cycle warning",
       graph({node("a")}, {edge("e1", "a", "a")}, "a", 0),
       {}},
      {"empty graph", graph({}, {}, ""), {"Entry node '' does not exist. @ graph:1:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(findings(c.tree), c.expected) << c.name;
}

TEST(HasCycle, FollowsEdgesFromDeclaredNodes) {
  struct Case {
    std::string name;
    GraphAst tree;
    bool expected;
  };
  // A search starts from every declared node, not just the entry, so a cycle reached from b is
  // found while entry a is not involved. Undeclared ids are followed once reached, but a cycle
  // among undeclared ids alone is never visited.
  const Case cases[] = {
      {"no edges", graph({node("a")}, {}, "a"), false},
      {"chain",
       graph({node("a"), node("b"), node("c")}, {edge("1", "a", "b"), edge("2", "b", "c")}, "a"),
       false},
      {"diamond is no cycle",
       graph({node("a"), node("b"), node("c"), node("d")},
             {edge("1", "a", "b"), edge("2", "a", "c"), edge("3", "b", "d"), edge("4", "c", "d")},
             "a"),
       false},
      {"self loop", graph({node("a")}, {edge("1", "a", "a")}, "a"), true},
      {"loop back to the start",
       graph({node("a"), node("b"), node("c")},
             {edge("1", "a", "b"), edge("2", "b", "c"), edge("3", "c", "a")}, "a"),
       true},
      {"cycle through undeclared ids reached from a node",
       graph({node("a")}, {edge("1", "a", "x"), edge("2", "x", "y"), edge("3", "y", "x")}, "a"),
       true},
      {"cycle among undeclared ids only",
       graph({node("a")}, {edge("1", "x", "y"), edge("2", "y", "x")}, "a"), false},
      {"later node leads into a cycle",
       graph({node("a"), node("b"), node("c")}, {edge("1", "b", "c"), edge("2", "c", "b")}, "a"),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_cycle(c.tree), c.expected) << c.name;
}

// A path a million nodes deep, closed back to node 0, checks that the search copes with very long
// paths and still finds the closing edge.
TEST(HasCycle, FindsTheCycleClosingAMillionNodeChain) {
  constexpr int kLength = 1'000'000;
  GraphAst tree;
  tree.nodes.reserve(kLength);
  tree.edges.reserve(kLength);
  // Nodes carry only ids and edges only endpoints, so empty edge ids do not affect the search.
  for (int i = 0; i < kLength; ++i) tree.nodes.push_back({.id = std::to_string(i)});
  for (int i = 0; i + 1 < kLength; ++i) {
    tree.edges.push_back({.from = std::to_string(i), .to = std::to_string(i + 1)});
  }
  tree.edges.push_back({.from = std::to_string(kLength - 1), .to = "0"});
  EXPECT_TRUE(has_cycle(tree));
}

}  // namespace
}  // namespace quennal::dsl
