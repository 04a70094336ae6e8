// A user's graph without the interpreter: where each run's checkpoints go,
// and what a handler that throws leaves behind.
#include "engine/user_graph.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quennal::engine {
namespace {

graph::GraphDefinition two_steps() {
  graph::GraphDefinition definition;
  definition.id = graph::GraphId("g");
  definition.entry_node_id = graph::NodeId("a");
  definition.nodes = {{.id = graph::NodeId("a"), .label = "A"},
                      {.id = graph::NodeId("b"), .label = "B"}};
  definition.edges = {
      {.id = graph::EdgeId("e"), .from = graph::NodeId("a"), .to = graph::NodeId("b")}};
  return definition;
}

runtime::NodeHandler counting(std::string channel) {
  return runtime::sync_handler([channel](const graph::GraphState& state) {
    return runtime::UpdateMap{{channel, state.step}};
  });
}

UserGraph built(runtime::NodeHandler b) {
  GraphBindings bindings;
  bindings.nodes.emplace("a", counting("a"));
  bindings.nodes.emplace("b", std::move(b));
  auto graph = UserGraph::build(two_steps(), std::move(bindings),
                                std::make_shared<runtime::InMemoryCheckpointer>());
  EXPECT_TRUE(graph.has_value());
  return std::move(*graph);
}

TEST(UserGraphTest, EachRunKeepsItsCheckpointsUnderItsThreadId) {
  UserGraph graph = built(counting("b"));
  for (const char* thread : {"t1", "t2"}) {
    auto outcome = graph.run(graph::RunId(thread), {}, {});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->state.checkpoint_id, std::string(thread) + ":2");
  }
  for (const char* thread : {"t1", "t2"}) {
    auto saved = graph.history(graph::RunId(thread));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 3u) << thread;
    EXPECT_EQ(saved->back().status, graph::GraphStatus::kCompleted);
  }
}

TEST(UserGraphTest, AThrowingHandlerEndsTheRunAndKeepsTheCheckpointsSoFar) {
  UserGraph graph =
      built(std::make_shared<const std::function<runtime::NodeOutput(graph::GraphState)>>(
          [](graph::GraphState) -> runtime::NodeOutput { throw std::runtime_error("stop"); }));
  EXPECT_THROW(graph.run(graph::RunId("t"), {}, {}), std::runtime_error);
  auto saved = graph.history(graph::RunId("t"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);  // the start and node a
  EXPECT_EQ(saved->back().node, graph::NodeId("b"));
}

TEST(UserGraphTest, RunOnceUsesTheMadeUpStateOfAComponentRun) {
  auto output = run_once(
      runtime::sync_handler([](const graph::GraphState& state) {
        return runtime::UpdateMap{{"run", state.run_id.str()}, {"in", *state.channels.find("x")}};
      }),
      json::Object{{"x", 1}});
  EXPECT_EQ(output.update, (json::Object{{"in", 1}, {"run", "run-component"}}));
}

}  // namespace
}  // namespace quennal::engine
