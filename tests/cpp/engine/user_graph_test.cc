// A user's graph without the interpreter: where each run's checkpoints go,
// what a handler that throws leaves behind, and a run that loses its lease.
#include "engine/user_graph.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cancel_token.h"
#include "checkpoint-store/store.h"

namespace quennal::engine {
namespace {

using namespace std::chrono_literals;

// Two nodes, a then b, joined by one edge, with a as the entry node.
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
  // Writes the step the handler runs at under the given channel name.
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
  // EXPECT rather than ASSERT because this helper returns a value; a failed build is then
  // dereferenced anyway.
  EXPECT_TRUE(graph.has_value());
  return std::move(*graph);
}

TEST(UserGraphTest, EachRunKeepsItsCheckpointsUnderItsThreadId) {
  UserGraph graph = built(counting("b"));
  // Checkpoint ids are "<thread>:<step>", and two nodes end at step 2 for each thread.
  for (const char* thread : {"t1", "t2"}) {
    auto outcome = graph.run(graph::RunId(thread), {}, {});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->state.checkpoint_id, std::string(thread) + ":2");
  }
  for (const char* thread : {"t1", "t2"}) {
    auto saved = graph.history(graph::RunId(thread));
    ASSERT_TRUE(saved.has_value());
    // Three checkpoints per thread, for the start, a and b; the two runs do not mix.
    ASSERT_EQ(saved->size(), 3u) << thread;
    EXPECT_EQ(saved->back().status, graph::GraphStatus::kCompleted);
  }
}

TEST(UserGraphTest, AThrowingHandlerEndsTheRunAndKeepsTheCheckpointsSoFar) {
  UserGraph graph =
      built(std::make_shared<const std::function<runtime::NodeOutput(graph::GraphState)>>(
          [](graph::GraphState) -> runtime::NodeOutput { throw std::runtime_error("stop"); }));
  // The exception escapes run rather than being turned into an error outcome.
  EXPECT_THROW(graph.run(graph::RunId("t"), {}, {}), std::runtime_error);
  auto saved = graph.history(graph::RunId("t"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);  // the start and node a
  // The last saved checkpoint names b as the node still to run.
  EXPECT_EQ(saved->back().node, graph::NodeId("b"));
}

// A run whose lease is taken from it while a node waits stops there: the
// renewal finds the lease gone and ends the node's wait, and the run fails
// with the lost lease, its node's result unsaved.
TEST(UserGraphTest, ARunWhoseLeaseIsTakenStopsAndSavesNothingMore) {
  std::string folder = (std::filesystem::temp_directory_path() / "quennal-lease-XXXXXX").string();
  // mkdtemp fills in the XXXXXX template in place, which is why the string's own buffer is passed.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/runs.db";
  // A short lease makes renewals, and so the discovery that the lease was lost, happen soon after
  // the node starts waiting.
  auto store = store::open_store(path, {.lease_ttl = std::chrono::milliseconds(400)});
  ASSERT_TRUE(store) << store.error().message();
  bool woken = false;
  GraphBindings bindings;
  bindings.nodes.emplace("a", counting("a"));
  bindings.nodes.emplace(
      "b", std::make_shared<const std::function<runtime::NodeOutput(graph::GraphState)>>(
               [&](graph::GraphState) {
                 // A separate SQLite connection rewrites the lease holder behind the store's back.
                 // The busy timeout lets it wait out any lock the store holds.
                 sqlite3* db = nullptr;
                 sqlite3_open(path.c_str(), &db);
                 sqlite3_busy_timeout(db, 10'000);
                 sqlite3_exec(db, "UPDATE quennal_leases SET holder = 'run-other'", nullptr,
                              nullptr, nullptr);
                 sqlite3_close(db);
                 const CancelToken* token = current_cancel_token();
                 // The test requires this to be true: the 30-second wait must end early once the
                 // renewal finds the lease gone.
                 woken = token != nullptr && token->sleep_for(std::chrono::seconds(30));
                 return runtime::NodeOutput::from_update({{"b", true}});
               }));
  auto graph = UserGraph::build(two_steps(), std::move(bindings), *store);
  ASSERT_TRUE(graph);
  auto outcome = graph->run(graph::RunId("t"), {}, {});
  ASSERT_FALSE(outcome);
  // The run fails with a checkpoint conflict rather than ending in a failed state.
  EXPECT_EQ(outcome.error().kind(), runtime::RuntimeError::Kind::kCheckpointConflict);
  EXPECT_EQ(outcome.error().message(),
            "thread 't' was taken from this worker (its lease lapsed and another worker took "
            "the thread, or deleted it); this run saves nothing more");
  EXPECT_TRUE(woken);
  auto saved = graph->history(graph::RunId("t"));
  ASSERT_TRUE(saved);
  // b's result is not saved after the lease is lost.
  EXPECT_EQ(saved->size(), 2u);  // the start, and a's step
  // Only reached when every assertion passed, so a failing run leaves the folder behind.
  std::filesystem::remove_all(folder);
}

// Wraps work that ignores the graph state as a node handler.
runtime::NodeHandler handler(std::function<runtime::NodeOutput()> work) {
  return std::make_shared<const std::function<runtime::NodeOutput(graph::GraphState)>>(
      [work = std::move(work)](graph::GraphState) { return work(); });
}

// s runs a child graph whose node waits on its run's token; f, listed before
// s in their step, fails once that wait has begun. The wait ends at once: a
// child stops with the task that runs it.
TEST(UserGraphTest, AChildRunStopsWithTheTaskThatRunsIt) {
  // Atomic because f and the child's node run at the same time on different threads.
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
  // a fans out to both f and s, so they run in the same step.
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
  // The built child graph is itself bound as the subgraph node's handler.
  bindings.nodes.emplace("s", std::make_shared<const UserGraph>(std::move(*child)));
  auto graph = UserGraph::build(std::move(outer), std::move(bindings),
                                std::make_shared<runtime::InMemoryCheckpointer>());
  ASSERT_TRUE(graph);
  auto outcome = graph->run(graph::RunId("t"), {}, {});
  // A node that returns an error gives a completed call whose state is kFailed, not an error
  // outcome.
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->state.status, graph::GraphStatus::kFailed);
  // The child's 60-second wait was cut short when the step failed.
  EXPECT_TRUE(woken);
}

TEST(UserGraphTest, RunOnceUsesTheMadeUpStateOfAComponentRun) {
  // run_once calls one handler on a made-up state whose run id is "run-component" and whose
  // channels are the given object.
  auto output = run_once(
      runtime::sync_handler([](const graph::GraphState& state) {
        return runtime::UpdateMap{{"run", state.run_id.str()}, {"in", *state.channels.find("x")}};
      }),
      json::Object{{"x", 1}});
  EXPECT_EQ(output.update, (json::Object{{"in", 1}, {"run", "run-component"}}));
}

}  // namespace
}  // namespace quennal::engine
