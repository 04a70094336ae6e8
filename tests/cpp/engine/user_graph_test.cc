// A user's graph without the interpreter: where each run's checkpoints go,
// and what a handler that throws leaves behind.
#include "engine/user_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace quennal::engine {
namespace {

using namespace std::chrono_literals;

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

runtime::NodeHandler handler(std::function<runtime::NodeOutput()> work) {
  return std::make_shared<const std::function<runtime::NodeOutput(graph::GraphState)>>(
      [work = std::move(work)](graph::GraphState) { return work(); });
}

// s runs a child graph whose node waits on its run's token; f, listed before
// s in their step, fails once that wait has begun. The wait ends at once: a
// child stops with the task that runs it.
TEST(UserGraphTest, AChildRunStopsWithTheTaskThatRunsIt) {
  std::atomic<bool> waiting = false;
  std::atomic<bool> woken = false;
  graph::GraphDefinition inner;
  inner.id = graph::GraphId("inner");
  inner.entry_node_id = graph::NodeId("w");
  inner.nodes = {{.id = graph::NodeId("w"), .label = "W"}};
  GraphBindings inner_bindings;
  inner_bindings.nodes.emplace("w", handler([&] {
                                 waiting = true;
                                 woken = current_cancel_token()->sleep_for(60s);
                                 return runtime::NodeOutput{};
                               }));
  auto child = UserGraph::build(std::move(inner), std::move(inner_bindings),
                                std::make_shared<runtime::InMemoryCheckpointer>());
  ASSERT_TRUE(child);

  graph::GraphDefinition outer = two_steps();
  outer.nodes = {{.id = graph::NodeId("a"), .label = "A"},
                 {.id = graph::NodeId("f"), .label = "F"},
                 {.id = graph::NodeId("s"), .type = graph::NodeType::kSubgraph, .label = "S"}};
  outer.edges = {{.id = graph::EdgeId("af"), .from = graph::NodeId("a"), .to = graph::NodeId("f")},
                 {.id = graph::EdgeId("as"), .from = graph::NodeId("a"), .to = graph::NodeId("s")}};
  GraphBindings bindings;
  bindings.nodes.emplace("a", counting("a"));
  bindings.nodes.emplace("f", handler([&] {
                           while (!waiting) std::this_thread::sleep_for(1ms);
                           return runtime::NodeOutput{.error = "down"};
                         }));
  bindings.nodes.emplace("s", std::make_shared<const UserGraph>(std::move(*child)));
  auto graph = UserGraph::build(std::move(outer), std::move(bindings),
                                std::make_shared<runtime::InMemoryCheckpointer>());
  ASSERT_TRUE(graph);
  auto outcome = graph->run(graph::RunId("t"), {}, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->state.status, graph::GraphStatus::kFailed);
  EXPECT_TRUE(woken);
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
