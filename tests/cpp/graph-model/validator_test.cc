/*
 * Tests validate_graph's findings and their JSON form. The helpers build definitions whose node
 * labels equal their ids. messages() flattens each finding into "CODE message [first path
 * element]", so each case lists its findings in the exact order they are emitted.
 */
#include "graph-model/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph-model/json_form.h"

namespace quennal::graph {
namespace {

GraphDefinition graph(std::vector<std::string> nodes, std::vector<EdgeDefinition> edges,
                      std::string entry) {
  GraphDefinition definition;
  for (auto& id : nodes) definition.nodes.push_back({.id = NodeId(id), .label = id});
  definition.edges = std::move(edges);
  definition.entry_node_id = NodeId(entry);
  return definition;
}

// Defaults to a default edge with no condition, which is what most cases need.
EdgeDefinition edge(std::string id, std::string from, std::string to,
                    EdgeType type = EdgeType::kDefault,
                    std::optional<std::string> condition = std::nullopt) {
  return {EdgeId(id), NodeId(from), NodeId(to), type, std::move(condition)};
}

std::vector<std::string> messages(const GraphDefinition& definition) {
  std::vector<std::string> out;
  for (const auto& error : validate_graph(definition)) {
    // path.at(0) throws on an empty path, which fails the test instead of reading out of range.
    out.push_back(std::string(name_of(error.code)) + " " + error.message + " [" + error.path.at(0) +
                  "]");
  }
  return out;
}

using Messages = std::vector<std::string>;

// Three copies of an id give two findings, one per repeat. An edge reports its from end before its
// to end. Reference, duplicate and condition findings come before the missing-entry finding, and a
// duplicate edge id comes before that edge's reference error. A condition made only of white
// space, including no-break and ideographic spaces, counts as empty. Surrounding spaces around a
// real name are accepted. The bracketed path is the node id, edge id or entry id the finding is
// about.
TEST(ValidateGraph, ReportsEveryFindingInCheckOrder) {
  struct Case {
    std::string name;
    GraphDefinition definition;
    Messages expected;
  };
  const auto kConditional = EdgeType::kConditional;
  const Case cases[] = {
      {"sound graph", graph({"a", "b"}, {edge("e1", "a", "b")}, "a"), {}},
      {"cycle is allowed",
       graph({"a", "b"}, {edge("e1", "a", "b"), edge("e2", "b", "a")}, "a"),
       {}},
      {"repeated node ids",
       graph({"a", "a", "a"}, {}, "a"),
       {"DUPLICATE_NODE_ID Duplicate node id 'a'. [a]",
        "DUPLICATE_NODE_ID Duplicate node id 'a'. [a]"}},
      {"both endpoints unknown",
       graph({"a"}, {edge("e1", "x", "y")}, "a"),
       {"INVALID_EDGE_REFERENCE Edge 'e1' references unknown node 'x'. [e1]",
        "INVALID_EDGE_REFERENCE Edge 'e1' references unknown node 'y'. [e1]"}},
      {"empty graph with a bare conditional edge",
       graph({}, {edge("e", "p", "q", kConditional)}, "s"),
       {"INVALID_EDGE_REFERENCE Edge 'e' references unknown node 'p'. [e]",
        "INVALID_EDGE_REFERENCE Edge 'e' references unknown node 'q'. [e]",
        "INVALID_CONDITION_FORMAT Conditional edge 'e' requires a non-empty named condition. [e]",
        "MISSING_ENTRY_NODE Entry node 's' is not declared in the graph. [s]"}},
      {"duplicate edge id before its reference error",
       graph({"a", "b"}, {edge("e", "a", "b"), edge("e", "a", "zz")}, "a"),
       {"DUPLICATE_EDGE_ID Duplicate edge id 'e'. [e]",
        "INVALID_EDGE_REFERENCE Edge 'e' references unknown node 'zz'. [e]"}},
      {"condition of spaces",
       graph({"a"}, {edge("e", "a", "a", kConditional, "   ")}, "a"),
       {"INVALID_CONDITION_FORMAT Conditional edge 'e' requires a non-empty named condition. [e]"}},
      {"condition of Unicode white space",
       graph({"a"}, {edge("e", "a", "a", kConditional, "\t\u3000\u00a0\n")}, "a"),
       {"INVALID_CONDITION_FORMAT Conditional edge 'e' requires a non-empty named condition. [e]"}},
      {"empty condition",
       graph({"a"}, {edge("e", "a", "a", kConditional, "")}, "a"),
       {"INVALID_CONDITION_FORMAT Conditional edge 'e' requires a non-empty named condition. [e]"}},
      {"padded condition is fine",
       graph({"a"}, {edge("e", "a", "a", kConditional, " ready ")}, "a"),
       {}},
      {"default edge is never checked for a condition",
       graph({"a"}, {edge("e", "a", "a")}, "a"),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(messages(c.definition), c.expected) << c.name;
}

TEST(WriteValidationErrors, WritesCodeMessagePathInOrder) {
  // An empty list is written as "[]". Each finding becomes an object with code, message and path
  // in that key order.
  EXPECT_EQ(write_validation_errors({}), "[]");
  EXPECT_EQ(write_validation_errors(validate_graph(graph({"a", "a"}, {}, "a"))),
            R"([{"code":"DUPLICATE_NODE_ID","message":"Duplicate node id 'a'.","path":["a"]}])");
}

// A long id is cut in the message and kept whole in the path.
TEST(ValidateGraph, CutsLongIdsInMessages) {
  // A 100000-byte id repeated twice gives one finding. Its message keeps the first 256 bytes, then
  // an ellipsis and the full byte count, while the path holds the whole id.
  const std::string id(100000, 'n');
  const std::vector<ValidationError> errors = validate_graph(graph({id, id}, {}, id));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "Duplicate node id '" + std::string(256, 'n') + "\u2026 (100000 bytes)'.");
  EXPECT_EQ(errors[0].path.at(0), id);
}

}  // namespace
}  // namespace quennal::graph
