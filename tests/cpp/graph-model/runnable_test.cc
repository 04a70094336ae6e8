/*
 * Tests the runnable checks, which each return plain message strings naming parts of a definition
 * that cannot be run as given. These parts are non-finite channel defaults, fan-outs and bindings
 * that name undeclared nodes, nodes lacking a binding, conditions without definitions, and
 * reducers bound to channels that are not declared. Each test builds a GraphDefinition directly
 * and compares the exact messages in order.
 */
#include "graph-model/runnable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quennal::graph {
namespace {

// A NaN nested in an array inside an object is found just like a top-level -inf. A finite default
// and an absent default give no message.
TEST(Runnable, DefaultsThatNoStoreKeeps) {
  GraphDefinition definition;
  const double inf = std::numeric_limits<double>::infinity();
  definition.channels["deep"] = {"json", ChannelReducer::kReplace,
                                 json::Value(json::Object{{"a", json::Array{1, std::nan("")}}})};
  definition.channels["fine"] = {"json", ChannelReducer::kReplace, json::Value(1.5)};
  definition.channels["none"] = {"json", ChannelReducer::kReplace, std::nullopt};
  definition.channels["top"] = {"number", ChannelReducer::kReplace, json::Value(-inf)};
  EXPECT_EQ(non_finite_defaults(definition),
            (std::vector<std::string>{
                "Channel 'deep' has a default holding a non-finite number (inf or nan), which no "
                "checkpoint store keeps.",
                "Channel 'top' has a default holding a non-finite number (inf or nan), which no "
                "checkpoint store keeps."}));
}

// A 'ghost' branch and a 'nowhere' join are both reported under the fan-out's own node 'f'. Node
// 'a' has no branches and joins at the declared 'f', so it raises nothing.
TEST(Runnable, FanOutsNamingUndeclaredNodes) {
  GraphDefinition definition;
  definition.nodes = {
      {.id = NodeId("f"), .fan_out = FanOut{{NodeId("a"), NodeId("ghost")}, NodeId("nowhere")}},
      {.id = NodeId("a"), .fan_out = FanOut{{}, NodeId("f")}}};
  EXPECT_EQ(undeclared_fan_out_nodes(definition),
            (std::vector<std::string>{"Fan-out of node 'f' names undeclared node 'ghost'.",
                                      "Fan-out of node 'f' names undeclared node 'nowhere'."}));
}

// Only 'ghost' and 'stray' are reported among the bound names. An agent needs a binding and a
// human gate does not.
TEST(Runnable, BindingsThatDoNotFitTheGraph) {
  GraphDefinition definition;
  definition.nodes = {{.id = NodeId("a"), .type = NodeType::kAgent},
                      {.id = NodeId("gate"), .type = NodeType::kHumanGate}};
  definition.edges = {
      {EdgeId("e0"), NodeId("a"), NodeId("gate"), EdgeType::kConditional, "known"},
      {EdgeId("e1"), NodeId("a"), NodeId("gate"), EdgeType::kConditional, "unknown"},
      {EdgeId("e2"), NodeId("a"), NodeId("gate"), EdgeType::kConditional, ""},
      {EdgeId("e3"), NodeId("a"), NodeId("gate"), EdgeType::kDefault, "ignored"}};
  definition.channels["log"] = {"list", ChannelReducer::kAppend, std::nullopt};

  EXPECT_EQ(undeclared_bound_nodes(definition, {"a", "ghost", "stray"}),
            (std::vector<std::string>{"Node 'ghost' is bound but not declared in the graph.",
                                      "Node 'stray' is bound but not declared in the graph."}));
  EXPECT_TRUE(needs_binding(definition.nodes[0]));
  EXPECT_FALSE(needs_binding(definition.nodes[1]));
  EXPECT_EQ(unbound_node(definition.nodes[0]), "Node 'a' (type \"agent\") has no binding.");
  // Only e1 is reported. Empty condition e2 and default edge e3 are not checked, and the unused
  // definition "spare" is not flagged.
  EXPECT_EQ(
      undefined_conditions(definition, {"known", "spare"}),
      (std::vector<std::string>{"Edge 'e1' names condition 'unknown', which has no definition."}));
  EXPECT_EQ(undeclared_reducer_channels(definition, {"log", "tally"}),
            (std::vector<std::string>{
                "Reducer 'tally' is bound to a channel the graph does not declare."}));
}

}  // namespace
}  // namespace quennal::graph
