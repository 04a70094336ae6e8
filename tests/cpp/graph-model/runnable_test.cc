#include "graph-model/runnable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quennal::graph {
namespace {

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

TEST(Runnable, FanOutsNamingUndeclaredNodes) {
  GraphDefinition definition;
  definition.nodes = {
      {.id = NodeId("f"),
       .fan_out = FanOut{{NodeId("a"), NodeId("ghost")}, NodeId("nowhere")}},
      {.id = NodeId("a"), .fan_out = FanOut{{}, NodeId("f")}}};
  EXPECT_EQ(undeclared_fan_out_nodes(definition),
            (std::vector<std::string>{"Fan-out of node 'f' names undeclared node 'ghost'.",
                                      "Fan-out of node 'f' names undeclared node 'nowhere'."}));
}

}  // namespace
}  // namespace quennal::graph
