/*
 * Exercises GraphRuntime end to end: starting runs, choosing each next node, retries, suspension,
 * checkpoints, resuming, editing state and cancelling. The Run fixture assembles a graph, a
 * handler registry and a condition registry field by field. build() then makes a runtime over a
 * fresh in-memory checkpoint store, so every run() starts with no earlier checkpoints or events.
 * describe flattens events into short strings and checkpoints are read back from the store; both
 * are compared as whole lists, which fixes their order as well as their content. Resume and Cancel
 * extend the fixture to continue run "r" from its stored checkpoints.
 */
#include "graph-runtime/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"

namespace quennal::runtime {
namespace {

using graph::EdgeType;
using graph::GraphStatus;
using graph::NodeType;

// Gives one short line per event kind; a NodeFailed line carries its attempt number after '#', and
// a NodeCompleted line its update as JSON.
std::string describe(const RunEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NodeStarted>) return "started " + e.node_id.str();
        if constexpr (std::is_same_v<E, NodeCompleted>) {
          return "completed " + e.node_id.str() + " " + json::to_string(e.update);
        }
        if constexpr (std::is_same_v<E, NodeFailed>) {
          return "failed " + e.node_id.str() + " #" + std::to_string(e.attempt) + " " + e.error;
        }
        if constexpr (std::is_same_v<E, RunSuspended>) {
          return "suspended " + e.node_id.str() + " " + e.reason;
        }
        if constexpr (std::is_same_v<E, RunCompleted>) return "run completed";
        if constexpr (std::is_same_v<E, RunFailed>) return "run failed " + e.error;
        if constexpr (std::is_same_v<E, NodeActivity>) return e.type + " " + e.node_id.str();
      },
      event);
}

using Events = std::vector<std::string>;

// A graph "g" entered at "a", built node by node, with its registries; run()
// starts run "r" on a fresh runtime that stays for inspection.
class Run : public ::testing::Test {
 public:
  // Every graph gets id "g" and entry "a"; tests that reset graph_ must set the entry again.
  Run() {
    graph_.id = graph::GraphId("g");
    graph_.entry_node_id = NodeId("a");
  }

  // The returned reference lets callers set fan_out or retry_policy; a later push_back may move
  // the vector, so use the reference before adding another node.
  graph::NodeDefinition& node(std::string id, NodeType type = NodeType::kAction) {
    graph_.nodes.push_back(graph::NodeDefinition{.id = NodeId(id), .type = type, .label = id});
    return graph_.nodes.back();
  }
  // An edge id joins the two node ids, so an edge from "a" to "b" gets id "ab".
  void edge(std::string from, std::string to) {
    graph_.edges.push_back(graph::EdgeDefinition{
        graph::EdgeId(from + to), NodeId(from), NodeId(to), EdgeType::kDefault, {}});
  }
  void conditional_edge(std::string from, std::string to, std::optional<std::string> condition) {
    graph_.edges.push_back(graph::EdgeDefinition{graph::EdgeId(from + to), NodeId(from), NodeId(to),
                                                 EdgeType::kConditional, condition});
  }
  // Registers a route that ignores the state and always yields holds.
  void condition(std::string name, bool holds) {
    conditions_.add(name, std::make_shared<const std::function<Route(const GraphState&)>>(
                              [holds](const GraphState&) { return holds; }));
  }
  // Registering again for the same id replaces the handler, as the expected events for "b" in
  // ChainCompletesWithACheckpointPerStep show.
  void handle(std::string id, std::function<NodeOutput(GraphState)> handler) {
    registry_.register_handler(
        NodeId(id),
        std::make_shared<const std::function<NodeOutput(GraphState)>>(std::move(handler)));
  }
  // A handler that always yields this update.
  void updates(std::string id, UpdateMap update) {
    handle(id, [update](GraphState) { return NodeOutput::from_update(update); });
  }
  // action nodes a, b, c... in a chain of default edges, each writing its name to "last".
  void chain(std::vector<std::string> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      node(ids[i]);
      updates(ids[i], {{"last", ids[i]}});
      if (i > 0) edge(ids[i - 1], ids[i]);
    }
  }

  // Each build drops the previous store and runtime, so checkpoints and events start empty; the
  // runtime is made from graph_, the two registries and the new store.
  GraphRuntime& build() {
    store_ = std::make_shared<InMemoryCheckpointer>();
    runtime_ = std::make_unique<GraphRuntime>(graph_, registry_, conditions_, store_);
    return *runtime_;
  }
  std::expected<RunEnd, RuntimeError> run(UpdateMap input = {}) {
    return build().start(RunId("r"), std::move(input));
  }

  // Needs a built runtime, since it reads runtime_'s event bus.
  Events events() const {
    Events described;
    for (const RunEvent& event : runtime_->event_bus().events()) {
      described.push_back(describe(event));
    }
    return described;
  }
  // Reads only run "r"'s checkpoints, and only from the current store.
  std::vector<Checkpoint> checkpoints() const { return store_->checkpoints(RunId("r")); }
  std::vector<std::string> checkpoint_ids() const {
    std::vector<std::string> ids;
    for (const Checkpoint& c : checkpoints()) ids.push_back(c.id);
    return ids;
  }

  graph::GraphDefinition graph_;
  InMemoryNodeRegistry registry_;
  InMemoryConditionRegistry conditions_;
  std::shared_ptr<InMemoryCheckpointer> store_;
  std::unique_ptr<GraphRuntime> runtime_;
};

// A value no step changes is one payload in the handlers' input, every
// checkpoint and the final state; an append keeps the elements already there.
TEST_F(Run, UnchangedValuesAndAppendedElementsAreSharedNotCopied) {
  graph_.channels["log"] = {"list", graph::ChannelReducer::kAppend, json::Value(json::Array{})};
  chain({"a", "b", "c"});
  std::vector<json::Value> seen;
  for (std::string id : {"a", "b", "c"}) {
    // These handlers replace chain's; each records the "doc" it was given and appends an object
    // naming itself to "log".
    handle(id, [id, &seen](GraphState state) {
      seen.push_back(*state.channels.find("doc"));
      return NodeOutput::from_update({{"log", json::Object{{"by", id}}}});
    });
  }
  auto end = run({{"doc", std::string(1000, 'd')}});
  ASSERT_TRUE(end) << end.error().message();
  const json::Value& doc = *std::as_const(end->state.channels).find("doc");
  for (const json::Value& input : seen) EXPECT_TRUE(input.shares_payload_with(doc));
  const std::vector<Checkpoint> saved = checkpoints();
  // Four checkpoints: the start and one after each of the three steps.
  ASSERT_EQ(saved.size(), 4u);
  for (const Checkpoint& checkpoint : saved) {
    EXPECT_TRUE(std::as_const(checkpoint.state.channels).find("doc")->shares_payload_with(doc));
  }
  // saved[1] is the checkpoint after "a", whose log has one element; that element must be the same
  // payload as the first element of the final log.
  const json::Array& first_log = std::as_const(saved[1].state.channels).find("log")->as_array();
  const json::Array& last_log = std::as_const(end->state.channels).find("log")->as_array();
  ASSERT_EQ(json::to_string(json::Value(last_log)), R"([{"by":"a"},{"by":"b"},{"by":"c"}])");
  EXPECT_TRUE(first_log[0].shares_payload_with(last_log[0]));
}

TEST_F(Run, ChainCompletesWithACheckpointPerStep) {
  graph_.channels["log"] = {"list", graph::ChannelReducer::kAppend, json::Value(json::Array{})};
  chain({"a", "b", "c"});
  // Replaces chain's handler for "b" with one that also appends "b" to "log".
  updates("b", {{"last", "b"}, {"log", "b"}});
  auto end = run({{"in", 1}});
  ASSERT_TRUE(end) << end.error().message();

  EXPECT_EQ(end->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(end->state.current_node, NodeId("c"));
  // step counts completed node executions: three nodes give step 3 and checkpoint "r:3".
  EXPECT_EQ(end->state.step, 3u);
  EXPECT_EQ(end->state.graph_id, graph::GraphId("g"));
  EXPECT_EQ(json::to_string(end->state.channels), R"({"in":1,"last":"c","log":["b"]})");
  EXPECT_EQ(end->state.checkpoint_id, "r:3");
  EXPECT_LE(end->state.created_at, end->state.updated_at);
  EXPECT_EQ(events(), (Events{"started a", R"(completed a {"last":"a"})", "started b",
                              R"(completed b {"last":"b","log":"b"})", "started c",
                              R"(completed c {"last":"c"})", "run completed"}));

  EXPECT_EQ(checkpoint_ids(), (std::vector<std::string>{"r:0", "r:1", "r:2", "r:3"}));
  const std::vector<Checkpoint> saved = checkpoints();
  EXPECT_EQ(saved[0].state.step, 0u);
  EXPECT_EQ(saved[0].state.status, GraphStatus::kRunning);
  EXPECT_EQ(saved[0].state.current_node, NodeId("a"));
  // r:0 is saved before any node runs, at step 0, running, at the entry node, and holds the input
  // plus the log channel's declared default.
  EXPECT_EQ(json::to_string(saved[0].state.channels), R"({"in":1,"log":[]})");
  for (const Checkpoint& c : saved) {
    EXPECT_EQ(c.state.checkpoint_id, c.id);
    EXPECT_EQ(c.run_id, RunId("r"));
  }
  EXPECT_EQ(saved.back().state, end->state);
}

TEST_F(Run, HandlersSeeTheStateOfTheirStep) {
  chain({"a", "b"});
  std::vector<std::string> seen;
  handle("b", [&seen](GraphState state) {
    seen.push_back(state.current_node.str() + " step " + std::to_string(state.step) + " " +
                   json::to_string(state.channels) + " " + graph::name_of(state.status).data() +
                   " " + state.checkpoint_id.value_or("-"));
    return NodeOutput{};
  });
  ASSERT_TRUE(run({{"in", true}}));
  // "b" sees step 1, the update from "a" already merged, status running, and the id of the
  // checkpoint saved after step 1.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(b step 1 {"in":true,"last":"a"} running r:1)"}));
}

TEST_F(Run, RecursionLimitCountsNodeExecutions) {
  struct Case {
    std::optional<std::uint32_t> limit;
    int chain_length;
    std::string outcome;  // final node, or the error
    std::size_t handler_calls;
  };
  // With limit 2 the third execution is refused before its handler is called, and limit 0 refuses
  // the first. With no limit, 1000 executions pass and the 1001st fails.
  const Case cases[] = {
      {3, 3, "n2", 3},
      {2, 3, "recursion limit exceeded for run 'r'", 2},
      {0, 1, "recursion limit exceeded for run 'r'", 0},
      {std::nullopt, 1000, "n999", 1000},
      {std::nullopt, 1001, "recursion limit exceeded for run 'r'", 1000},
  };
  for (const Case& c : cases) {
    graph_ = {};
    graph_.entry_node_id = NodeId("n0");
    graph_.recursion_limit = c.limit;
    registry_ = {};
    std::vector<std::string> ids;
    for (int i = 0; i < c.chain_length; ++i) ids.push_back("n" + std::to_string(i));
    chain(ids);
    std::size_t calls = 0;
    for (const std::string& id : ids) {
      // The single braced argument is the update, which stores the running call count in "x".
      handle(id, [&calls](GraphState) { return NodeOutput{{{"x", ++calls}}}; });
    }
    auto end = run();
    EXPECT_EQ(end ? end->state.current_node.str() : end.error().message(), c.outcome)
        << c.chain_length;
    EXPECT_EQ(calls, c.handler_calls) << c.chain_length;
    if (!end) {
      EXPECT_EQ(end.error().kind(), RuntimeError::Kind::kRecursionLimitExceeded);
      // Each allowed execution gives exactly one started and one completed event. The refused node
      // gets no start and the run no failed event, because the limit comes back as an error.
      EXPECT_EQ(events().size(), 2 * c.handler_calls) << "no NodeStarted past the limit";
    }
  }
}

TEST_F(Run, CycleWithoutLimitFailsAtTheThousandAndFirstExecution) {
  node("a");
  node("b");
  edge("a", "b");
  edge("b", "a");
  int calls = 0;
  for (std::string id : {"a", "b"}) {
    handle(id, [&calls](GraphState) {
      ++calls;
      return NodeOutput{};
    });
  }
  auto end = run();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "recursion limit exceeded for run 'r'");
  EXPECT_EQ(calls, 1000);
  // 1000 executions plus the start checkpoint make 1001; the refused execution saves none.
  EXPECT_EQ(checkpoints().size(), 1001u);
}

TEST_F(Run, StepCountsAndCheckpointNumbersContinueAcrossRunsOfOneRuntime) {
  graph_.recursion_limit = 3;
  chain({"a", "b"});
  ASSERT_TRUE(run());
  // Run "r" continues on this runtime with its step count at 2: its start saves r:3, and "a" runs
  // as execution 3 (r:4). "b" would be the fourth execution, past the limit of 3.
  auto second = runtime_->start(RunId("r"), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), RuntimeError::Kind::kRecursionLimitExceeded);
  auto other = runtime_->start(RunId("s"), {});
  ASSERT_TRUE(other);
  EXPECT_EQ(checkpoint_ids(), (std::vector<std::string>{"r:0", "r:1", "r:2", "r:3", "r:4"}));
  // Run "s" has its own step count, so both its nodes fit the limit, but checkpoint numbers
  // continue across the runtime: s:5 at its start, then s:6 and s:7.
  EXPECT_EQ(other->state.checkpoint_id, "s:7");
}

TEST_F(Run, UndeclaredNodesAndMissingHandlersAreRuntimeErrors) {
  struct Case {
    std::function<void(Run&)> build;
    std::string message;
    Events events;
    std::size_t checkpoints;
  };
  // An undeclared entry fails after r:0 with no events. An edge to an undeclared node fails after
  // "a" completes and r:1 is saved, with no start for the missing node. A declared node without a
  // handler gets its start event before the error.
  const Case cases[] = {
      {[](Run& t) { t.graph_.entry_node_id = NodeId("nowhere"); },
       "node 'nowhere' is not declared in graph",
       {},
       1},
      {[](Run& t) {
         t.chain({"a"});
         t.edge("a", "ghost");
       },
       "node 'ghost' is not declared in graph",
       {"started a", R"(completed a {"last":"a"})"},
       2},
      {[](Run& t) {
         t.chain({"a"});
         t.node("b");
         t.edge("a", "b");
       },
       "no node handler registered for 'b'",
       {"started a", R"(completed a {"last":"a"})", "started b"},
       2},
  };
  for (const Case& c : cases) {
    graph_.nodes.clear();
    graph_.edges.clear();
    graph_.entry_node_id = NodeId("a");
    registry_ = {};
    c.build(*this);
    auto end = run();
    ASSERT_FALSE(end) << c.message;
    EXPECT_EQ(end.error().message(), c.message);
    EXPECT_EQ(events(), c.events) << c.message;
    EXPECT_EQ(checkpoints().size(), c.checkpoints) << c.message;
  }
}

TEST_F(Run, FailingNodeIsRetriedUpToItsAttemptLimitWithoutChangingTheState) {
  struct Case {
    std::optional<std::uint32_t> max_attempts;
    std::uint32_t attempts;
  };
  // A limit of 0, or no policy at all, still gives exactly one attempt.
  for (const Case& c : {Case{3, 3}, Case{0, 1}, Case{std::nullopt, 1}, Case{1, 1}}) {
    graph_.nodes.clear();
    chain({"a", "b"});
    if (c.max_attempts) graph_.nodes[0].retry_policy = graph::RetryPolicy{*c.max_attempts, 5000};
    std::vector<std::uint64_t> steps_seen;
    handle("a", [&steps_seen](GraphState state) {
      // Every attempt sees the state from before the node, at step 0, and no failed update is
      // merged, so the channels end as {}; the failed node still counts as step 1.
      steps_seen.push_back(state.step);
      return NodeOutput{.update = {{"x", 1}}, .error = "boom " + std::to_string(steps_seen.size())};
    });
    auto end = run();
    // A failed node ends the run with a value whose status is failed, not with an error.
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state.status, GraphStatus::kFailed);
    EXPECT_EQ(end->state.step, 1u);
    EXPECT_EQ(end->state.current_node, NodeId("a"));
    EXPECT_EQ(json::to_string(end->state.channels), "{}");
    EXPECT_EQ(steps_seen, std::vector<std::uint64_t>(c.attempts, 0));

    // The node gets one start event however many attempts it takes and one failed event per
    // attempt; the run's failure carries the last attempt's error.
    Events expected{"started a"};
    for (std::uint32_t i = 1; i <= c.attempts; ++i) {
      expected.push_back("failed a #" + std::to_string(i) + " boom " + std::to_string(i));
    }
    expected.push_back("run failed boom " + std::to_string(c.attempts));
    EXPECT_EQ(events(), expected);
    // Two checkpoints: the start and the failed step.
    ASSERT_EQ(checkpoints().size(), 2u);
    EXPECT_EQ(checkpoints().back().state, end->state);
  }
}

TEST_F(Run, OnlyTheSuccessfulAttemptsUpdateIsMerged) {
  chain({"a"});
  graph_.nodes[0].retry_policy = graph::RetryPolicy{2, 0};
  int calls = 0;
  handle("a", [&calls](GraphState) {
    if (++calls == 1) return NodeOutput{.update = {{"bad", 1}}, .error = "flaky"};
    return NodeOutput::from_update({{"good", 2}});
  });
  auto end = run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(end->state.step, 1u);
  // Only the second attempt's "good" is merged and the first attempt's "bad" is dropped; the
  // retries still make a single step.
  EXPECT_EQ(json::to_string(end->state.channels), R"({"good":2})");
  EXPECT_EQ(events(), (Events{"started a", "failed a #1 flaky", R"(completed a {"good":2})",
                              "run completed"}));
}

TEST_F(Run, HumanGateSuspendsWithoutCallingItsHandler) {
  chain({"a"});
  node("gate", NodeType::kHumanGate);
  edge("a", "gate");
  bool called = false;
  handle("gate", [&called](GraphState) {
    called = true;
    return NodeOutput{};
  });
  auto end = run();
  ASSERT_TRUE(end);
  EXPECT_FALSE(called);
  EXPECT_EQ(end->state.status, GraphStatus::kSuspended);
  EXPECT_EQ(end->state.current_node, NodeId("gate"));
  // The gate's start is reported and r:2 is saved for the suspension, but the gate adds no step.
  EXPECT_EQ(end->state.step, 1u);
  EXPECT_EQ(events(), (Events{"started a", R"(completed a {"last":"a"})", "started gate",
                              "suspended gate human-gate"}));
  EXPECT_EQ(checkpoint_ids(), (std::vector<std::string>{"r:0", "r:1", "r:2"}));
  EXPECT_EQ(checkpoints().back().state, end->state);
}

TEST_F(Run, InterruptMergesItsPayloadAndSuspendsAtTheNode) {
  graph_.channels["log"] = {"list", graph::ChannelReducer::kAppend, {}};
  chain({"a", "b"});
  handle("a", [](GraphState) {
    return NodeOutput{.update = {{"u", 1}},
                      .goto_nodes = std::vector{NodeId("b")},
                      .interrupt = Interrupt{"needs-review", {{"log", "p"}}}};
  });
  auto end = run({{"log", json::Array{"start"}}});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state.status, GraphStatus::kSuspended);
  EXPECT_EQ(end->state.current_node, NodeId("a"));
  EXPECT_EQ(end->state.step, 1u);
  // The interrupt's payload is merged through the channel's reducer, which appends "p". The node's
  // own update "u" and its goto are not applied, and no completed event is sent.
  EXPECT_EQ(json::to_string(end->state.channels), R"({"log":["start","p"]})");
  EXPECT_EQ(end->suspension, (Suspension{"needs-review", {{"log", "p"}}}));
  EXPECT_EQ(end->failure, std::nullopt);
  EXPECT_EQ(events(), (Events{"started a", "suspended a needs-review"}));
  EXPECT_EQ(checkpoints().back().state, end->state);
}

TEST_F(Run, AnErrorOutweighsAnInterrupt) {
  chain({"a"});
  handle("a", [](GraphState) {
    return NodeOutput{.interrupt = Interrupt{"wait", {{"p", 1}}}, .error = "broken"};
  });
  auto end = run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state.status, GraphStatus::kFailed);
  // With both an error and an interrupt the run fails, and neither the interrupt payload nor any
  // update is merged.
  EXPECT_EQ(json::to_string(end->state.channels), "{}");
  EXPECT_EQ(end->failure, (Failure{"broken", std::nullopt}));
  EXPECT_EQ(end->suspension, std::nullopt);
}

TEST_F(Run, NextNodeComesFromFanOutThenGotoThenEdges) {
  struct Case {
    std::optional<std::vector<std::string>> goto_nodes;
    bool fan_out;
    std::string last;  // the node the run ends at
  };
  // Without a goto the edge to "w" is followed, and the goto ["y","z"] ends the run at "y" at step
  // 2. An empty goto list ends the run at "a" at step 1. A fan-out, even one with no branches,
  // goes to its join "j" whatever the goto says.
  const Case cases[] = {
      {std::nullopt, false, "w"},
      {std::vector<std::string>{"y", "z"}, false, "y"},
      {std::vector<std::string>{}, false, "a"},
      {std::vector<std::string>{"y"}, true, "j"},
  };
  for (const Case& c : cases) {
    graph_.nodes.clear();
    graph_.edges.clear();
    registry_ = {};
    chain({"a", "w"});
    for (std::string id : {"y", "z", "j"}) {
      node(id);
      updates(id, {});
    }
    if (c.fan_out) graph_.nodes[0].fan_out = graph::FanOut{{}, NodeId("j")};
    std::optional<std::vector<NodeId>> goto_nodes;
    if (c.goto_nodes) goto_nodes = std::vector<NodeId>(c.goto_nodes->begin(), c.goto_nodes->end());
    handle("a", [goto_nodes](GraphState) { return NodeOutput{.goto_nodes = goto_nodes}; });
    auto end = run();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state.status, GraphStatus::kCompleted);
    EXPECT_EQ(end->state.current_node.str(), c.last);
    EXPECT_EQ(end->state.step, c.last == "a" ? 1u : 2u);
  }
}

TEST_F(Run, FanOutBranchesRunInOrderAndSeeEarlierUpdates) {
  graph_.channels["seen"] = {"list", graph::ChannelReducer::kAppend, {}};
  // The branches are b1, an id with neither a declaration nor a handler, and b2; the join is "j".
  node("a").fan_out = graph::FanOut{{NodeId("b1"), NodeId("none"), NodeId("b2")}, NodeId("j")};
  updates("a", {{"seen", "a"}});
  // This edge leads to an undeclared node and is never followed, because the fan-out chooses the
  // next node.
  edge("a", "elsewhere");
  // For a branch, the empty goto, the interrupt and the error are all ignored; only its update is
  // merged.
  handle("b1", [](GraphState state) {
    return NodeOutput{.update = {{"seen", "b1 at step " + std::to_string(state.step)}},
                      .goto_nodes = std::vector<NodeId>{},
                      .interrupt = Interrupt{"ignored", {}},
                      .error = "ignored"};
  });
  handle("b2", [](GraphState state) {
    return NodeOutput::from_update({{"b2 saw", state.channels.find("seen")->as_array().size()}});
  });
  node("j");
  updates("j", {});
  auto end = run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(end->state.current_node, NodeId("j"));
  EXPECT_EQ(end->state.step, 2u);
  // b2 counts two elements in "seen", so each branch sees the updates of "a" and of earlier
  // branches; "none" is started and then skipped without an error.
  EXPECT_EQ(json::to_string(end->state.channels), R"({"b2 saw":2,"seen":["a","b1 at step 1"]})");
  EXPECT_EQ(events(), (Events{"started a", R"(completed a {"seen":"a"})", "started b1",
                              R"(completed b1 {"seen":"b1 at step 1"})", "started none",
                              "started b2", R"(completed b2 {"b2 saw":2})", "started j",
                              "completed j {}", "run completed"}));
  // "a" and its branches make up step 1 with the single checkpoint r:1, and the join is step 2.
  EXPECT_EQ(checkpoint_ids(), (std::vector<std::string>{"r:0", "r:1", "r:2"}));
}

TEST_F(Run, FirstQualifyingEdgeInListOrderIsTaken) {
  struct Case {
    std::function<void(Run&)> edges;
    std::string last;
  };
  // An unregistered condition, a conditional edge with no condition and a false condition all fail
  // to qualify. A true condition, or the first of two default edges, is taken. Edges from other
  // nodes are ignored, and when no edge from "a" qualifies the run completes at "a".
  const Case cases[] = {
      {[](Run& t) {
         t.conditional_edge("a", "b", "unregistered");
         t.edge("a", "c");
       },
       "c"},
      {[](Run& t) {
         t.conditional_edge("a", "b", std::nullopt);
         t.edge("a", "c");
       },
       "c"},
      {[](Run& t) {
         t.conditional_edge("a", "b", "no");
         t.edge("a", "c");
       },
       "c"},
      {[](Run& t) {
         t.conditional_edge("a", "b", "yes");
         t.edge("a", "c");
       },
       "b"},
      {[](Run& t) {
         t.edge("a", "b");
         t.edge("a", "c");
       },
       "b"},
      {[](Run& t) {
         t.edge("b", "c");
         t.conditional_edge("a", "b", "no");
       },
       "a"},
  };
  for (const Case& c : cases) {
    graph_.nodes.clear();
    graph_.edges.clear();
    conditions_ = {};
    condition("yes", true);
    condition("no", false);
    for (std::string id : {"a", "b", "c"}) {
      node(id);
      updates(id, {});
    }
    c.edges(*this);
    auto end = run();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state.current_node.str(), c.last);
  }
}

TEST_F(Run, ConditionsSeeTheUpdatedState) {
  chain({"a", "b", "c"});
  graph_.edges.clear();
  conditional_edge("a", "b", "last is a");
  edge("a", "c");
  conditions_.add("last is a", std::make_shared<const std::function<Route(const GraphState&)>>(
                                   [](const GraphState& state) {
                                     // The condition reads "last", which "a" writes in the same
                                     // step, so conditions are checked after the node's update is
                                     // merged.
                                     return *state.channels.find("last") == json::Value("a");
                                   }));
  auto end = run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state.current_node, NodeId("b"));
}

TEST_F(Run, LaterNodeWithTheSameIdWins) {
  chain({"a"});
  // A second declaration of "a" as a human gate; since the run suspends, the later declaration is
  // the one used.
  node("a", NodeType::kHumanGate);
  auto end = run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state.status, GraphStatus::kSuspended);
}

TEST_F(Run, EachStepsCheckpointComesBeforeTheEventThatEndsTheRun) {
  struct Case {
    NodeOutput output;
    NodeType type;
    Events order;  // each event with the last checkpoint id saved before it
  };
  const Case cases[] = {
      {NodeOutput::from_update({{"x", 1}}),
       NodeType::kAction,
       {"started a after r:0", R"(completed a {"x":1} after r:0)", "run completed after r:1"}},
      {NodeOutput{.error = "no"},
       NodeType::kAction,
       {"started a after r:0", "failed a #1 no after r:0", "run failed no after r:1"}},
      {NodeOutput{.interrupt = Interrupt{"wait", {}}},
       NodeType::kAction,
       {"started a after r:0", "suspended a wait after r:1"}},
      {NodeOutput{},
       NodeType::kHumanGate,
       {"started a after r:0", "suspended a human-gate after r:1"}},
  };
  for (const Case& c : cases) {
    graph_.nodes.clear();
    node("a", c.type);
    handle("a", [output = c.output](GraphState) { return output; });
    GraphRuntime& runtime = build();
    Events order;
    // The subscriber reads the store's newest checkpoint id at each event: node events come before
    // their step's checkpoint, and the event that ends or suspends the run comes after it.
    runtime.event_bus().subscribe(std::make_shared<const std::function<void(const RunEvent&)>>(
        [this, &order](const RunEvent& event) {
          order.push_back(describe(event) + " after " + checkpoints().back().id);
        }));
    ASSERT_TRUE(runtime.start(RunId("r"), {}));
    EXPECT_EQ(order, c.order);
  }
}

TEST_F(Run, CheckpointsCanBeLookedUpByRun) {
  chain({"a"});
  ASSERT_TRUE(run());
  EXPECT_EQ(runtime_->latest_checkpoint(RunId("r"))->id, "r:1");
  EXPECT_EQ(runtime_->find_checkpoint(RunId("r"), "r:0")->state.step, 0u);
  EXPECT_EQ(runtime_->latest_checkpoint(RunId("x")).error().message(),
            "no checkpoint found for run 'x'");
  EXPECT_EQ(runtime_->find_checkpoint(RunId("r"), "r:9").error().message(),
            "checkpoint 'r:9' not found for run 'r'");
  // An unknown run asked for a checkpoint id reports kCheckpointNotFound, whereas
  // latest_checkpoint reports "no checkpoint found" for such a run.
  EXPECT_EQ(runtime_->find_checkpoint(RunId("x"), "r:0").error().kind(),
            RuntimeError::Kind::kCheckpointNotFound);
}

}  // namespace
}  // namespace quennal::runtime

namespace quennal::runtime {
namespace {

using graph::GraphStatus;
using graph::NodeType;

// Runs that stop and are continued on the same store.
class Resume : public Run {
 public:
  // Continues run "r" on the current runtime from its newest checkpoint, or from the one named by
  // from, with update merged first.
  std::expected<RunEnd, RuntimeError> resume(UpdateMap update = {},
                                             std::optional<std::string> from = {}) {
    return runtime_->resume(RunId("r"), std::move(update), std::move(from));
  }
};

TEST_F(Resume, GoesPastAHumanGateWithTheUpdateChoosingTheWay) {
  chain({"a"});
  node("gate", NodeType::kHumanGate);
  edge("a", "gate");
  conditional_edge("gate", "yes", "approved");
  edge("gate", "no");
  chain({"yes"});
  chain({"no"});
  conditions_.add("approved", std::make_shared<const std::function<Route(const GraphState&)>>(
                                  [](const GraphState& state) {
                                    const json::Value* ok = state.channels.find("ok");
                                    // Only a bool true in "ok" qualifies; a missing or non-bool
                                    // value sends the run on to "no".
                                    return ok && ok->is_bool() && ok->as_bool();
                                  }));
  ASSERT_EQ(run()->state.status, GraphStatus::kSuspended);
  auto end = resume({{"ok", true}});
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(end->state.current_node, NodeId("yes"));
  EXPECT_EQ(end->state.step, 2u);
  EXPECT_EQ(checkpoint_ids(), (std::vector<std::string>{"r:0", "r:1", "r:2", "r:3", "r:4"}));
  const Events all = events();
  // The resume's update is reported as the gate's completion, and the gate adds no step: "a" is
  // step 1 and "yes" step 2. Checkpoints r:3 and r:4 come from the resume.
  EXPECT_EQ(Events(all.end() - 4, all.end()),
            (Events{R"(completed gate {"ok":true})", "started yes",
                    R"(completed yes {"last":"yes"})", "run completed"}));
}

TEST_F(Resume, AGateWithNothingAfterItCompletesTheRun) {
  node("a", NodeType::kHumanGate);
  ASSERT_EQ(run()->state.status, GraphStatus::kSuspended);
  auto end = resume({{"note", "seen"}});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state.status, GraphStatus::kCompleted);
  // With no edge after the gate, the resume completes the run at once and still merges the update.
  EXPECT_EQ(*end->state.channels.find("note"), json::Value("seen"));
}

// The interrupted node runs again and sees the update; a failed node is
// retried with fresh attempts.
TEST_F(Resume, RunsTheInterruptedOrFailedNodeAgain) {
  chain({"a", "b"});
  int failures_left = 2;
  // Interrupts with payload asked=true until "approved" exists, and after that fails as long as
  // failures_left is above 0 before its decrement.
  handle("a", [&failures_left](GraphState state) {
    if (!state.channels.find("approved")) {
      return NodeOutput{.interrupt = Interrupt{"ask", {{"asked", true}}}};
    }
    if (failures_left-- > 0) return NodeOutput{.error = "flaky"};
    return NodeOutput::from_update({{"last", "a"}});
  });
  auto suspended = run();
  ASSERT_EQ(suspended->state.status, GraphStatus::kSuspended);
  // Resuming with "approved" reruns "a"; with no retry policy its single attempt fails and the run
  // ends failed at "a".
  auto failed = resume({{"approved", true}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state.status, GraphStatus::kFailed);
  EXPECT_EQ(failed->state.current_node, NodeId("a"));
  failures_left = 1;
  graph_.nodes[0].retry_policy = graph::RetryPolicy{.max_attempts = 2};
  // The retry policy is the graph's: a runtime over the same store with the
  // new policy continues the thread.
  auto store = store_;
  runtime_ = std::make_unique<GraphRuntime>(graph_, registry_, conditions_, store);
  // The failed node gets fresh attempts under the new policy: attempt 1 fails, attempt 2 succeeds
  // and "b" runs, while "asked" from the interrupt payload stays in the state.
  auto done = resume();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(done->state.channels,
            (json::Object{{"approved", true}, {"asked", true}, {"last", "b"}}));
}

TEST_F(Resume, RefusesWhatCannotBeContinued) {
  chain({"a"});
  ASSERT_TRUE(run());
  // A completed run can be resumed neither from its newest checkpoint nor from r:1, which is that
  // same completed checkpoint; none of these refusals saves a checkpoint.
  EXPECT_EQ(resume().error().message(), "run 'r' is completed and cannot be resumed");
  EXPECT_EQ(resume({}, "r:1").error().kind(), RuntimeError::Kind::kRunCompleted);
  EXPECT_EQ(resume({}, "r:7").error().message(), "checkpoint 'r:7' not found for run 'r'");
  EXPECT_EQ(runtime_->resume(RunId("x"), {}).error().message(), "no checkpoint found for run 'x'");
  EXPECT_EQ(checkpoints().size(), 2u);
}

// Going back to an earlier checkpoint forks the run: the steps after it run
// again and their checkpoints follow the thread's newest.
TEST_F(Resume, FromAnEarlierCheckpointForksTheRun) {
  graph_.channels["log"] = {"list", graph::ChannelReducer::kAppend, std::nullopt};
  chain({"a", "b", "c"});
  for (std::string id : {"a", "b", "c"}) updates(id, {{"log", id}});
  ASSERT_TRUE(run());
  // r:0 to r:3 are the first run. Resuming from r:1, whose log is ["a"], appends "again" and saves
  // r:4 at "b". Then "b" and "c" run again as r:5 and r:6.
  auto forked = resume({{"log", "again"}}, "r:1");
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(*forked->state.channels.find("log"), json::Value(json::Array{"a", "again", "b", "c"}));
  EXPECT_EQ(checkpoint_ids(),
            (std::vector<std::string>{"r:0", "r:1", "r:2", "r:3", "r:4", "r:5", "r:6"}));
  EXPECT_EQ(checkpoints()[4].state.current_node, NodeId("b"));
}

// Each checkpoint names the one it grew from and the nodes whose work it
// records, and keeps why its run stopped.
TEST_F(Resume, CheckpointsRecordTheirParentWritersAndWhyTheRunStopped) {
  chain({"a", "b"});
  handle("b", [](GraphState state) {
    if (state.channels.find("answer") == nullptr) {
      return NodeOutput{.interrupt = Interrupt{"ask", {{"asked", true}}}};
    }
    return NodeOutput{.error = "boom", .trace = ErrorTrace{"Traceback\n", "b.py", 3}};
  });
  ASSERT_EQ(run()->state.status, GraphStatus::kSuspended);
  ASSERT_EQ(resume({{"answer", 1}})->state.status, GraphStatus::kFailed);
  ASSERT_EQ(resume({}, "r:0")->state.status, GraphStatus::kSuspended);  // a fork
  const std::vector<Checkpoint> all = checkpoints();
  std::vector<std::pair<std::optional<std::string>, std::vector<NodeId>>> lineage;
  for (const Checkpoint& c : all) lineage.emplace_back(c.parent, c.writers);
  const std::vector<NodeId> none, a{NodeId("a")}, b{NodeId("b")};
  // r:1 and r:2 are written by "a" and by "b"'s interrupt, and r:3 is the resume's update, with no
  // writer. r:4 is "b" failing, and r:5 forks from r:0 with no writer. r:6 is "a", and r:7 is "b"
  // interrupting again, since the fork's state has no "answer".
  EXPECT_EQ(lineage, (decltype(lineage){{std::nullopt, none},
                                        {"r:0", a},
                                        {"r:1", b},
                                        {"r:2", none},
                                        {"r:3", b},
                                        {"r:0", none},
                                        {"r:5", a},
                                        {"r:6", b}}));
  EXPECT_EQ(all[2].suspension, (Suspension{"ask", {{"asked", true}}}));
  // The failed checkpoint keeps the handler's trace and carries no suspension.
  EXPECT_EQ(all[4].failure, (Failure{"boom", ErrorTrace{"Traceback\n", "b.py", 3}}));
  EXPECT_EQ(all[4].suspension, std::nullopt);
}

// An edit runs nothing: without a writer the thread stays where it stood,
// as a node it goes on where that node's edges lead.
TEST_F(Resume, UpdateStateWritesACheckpointWithoutRunningAnything) {
  graph_.channels["log"] = {"list", graph::ChannelReducer::kAppend, std::nullopt};
  chain({"a"});
  node("gate", NodeType::kHumanGate);
  edge("a", "gate");
  chain({"b"});
  edge("gate", "b");
  ASSERT_EQ(run()->state.status, GraphStatus::kSuspended);
  // With no writer, the edit leaves the run suspended at the gate, and its checkpoint carries the
  // same suspension as r:2.
  auto kept = runtime_->update_state(RunId("r"), {{"log", "x"}}, std::nullopt);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((std::pair{kept->status, kept->current_node}),
            (std::pair{GraphStatus::kSuspended, NodeId("gate")}));
  EXPECT_EQ(checkpoints().back().suspension, checkpoints()[2].suspension);
  // Naming the gate as writer treats the edit as the gate's work: the run moves along the gate's
  // edge to "b" and is running again, with both edits appended to "log".
  auto moved = runtime_->update_state(RunId("r"), {{"log", "y"}}, NodeId("gate"));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ((std::pair{moved->status, moved->current_node}),
            (std::pair{GraphStatus::kRunning, NodeId("b")}));
  EXPECT_EQ(*moved->channels.find("log"), json::Value(json::Array{"x", "y"}));
  EXPECT_EQ(checkpoints().back().writers, std::vector<NodeId>{NodeId("gate")});
  // No run has begun b: the edit says so, and so does an edit over it, until
  // a resume goes on from there.
  EXPECT_FALSE(checkpoints()[3].step_pending);
  EXPECT_TRUE(checkpoints().back().step_pending);
  ASSERT_TRUE(runtime_->update_state(RunId("r"), {}, std::nullopt));
  EXPECT_TRUE(checkpoints().back().step_pending);
  EXPECT_EQ(resume()->state.current_node, NodeId("b"));
  EXPECT_FALSE(checkpoints().back().step_pending);
  EXPECT_EQ(events().back(), "run completed");
  EXPECT_EQ(runtime_->update_state(RunId("r"), {{"nope", 1}}, std::nullopt).error().message(),
            "channel 'nope' is neither declared in graph nor held by thread 'r'");
  EXPECT_EQ(runtime_->update_state(RunId("r"), {}, NodeId("zz")).error().kind(),
            RuntimeError::Kind::kNodeNotDeclared);
  EXPECT_EQ(runtime_->update_state(RunId("x"), {}, std::nullopt).error().kind(),
            RuntimeError::Kind::kNoCheckpoint);
}

// While one runtime continues the thread, another continues it from the
// same checkpoint and finishes first: the slower one stops with a conflict
// and the history holds the faster one's steps only.
TEST_F(Resume, OfTwoRuntimesResumingAtOnceOnlyOneGoesOn) {
  node("a", NodeType::kHumanGate);
  chain({"b"});
  edge("a", "b");
  std::unique_ptr<GraphRuntime> other;
  bool inner = false;
  // On its first call only, "b"'s handler has the second runtime resume "r" from the same gate
  // checkpoint. That inner resume calls this handler again, which inner keeps from recursing, and
  // it finishes the run.
  handle("b", [&](GraphState) {
    if (!inner) {
      inner = true;
      EXPECT_TRUE(other->resume(RunId("r"), {}));
    }
    return NodeOutput::from_update({{"last", "b"}});
  });
  ASSERT_TRUE(run());
  // Built after run() so it shares the store, and before resume() so the handler can reach it.
  other = std::make_unique<GraphRuntime>(graph_, registry_, conditions_, store_);
  auto late = resume();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), RuntimeError::Kind::kCheckpointConflict);
  EXPECT_EQ(late.error().message(),
            "checkpoint conflict on thread 'r': another writer continued it from the same "
            "checkpoint");
  EXPECT_EQ(checkpoints().back().state.status, GraphStatus::kCompleted);
}

}  // namespace
}  // namespace quennal::runtime

namespace quennal::runtime {
namespace {

using graph::GraphStatus;

// Runs whose cancel token a handler cancels, as another thread would while
// the handler waits; the thread is then continued by a fresh runtime.
class Cancel : public Run {
 public:
  // Shared with the handlers, which cancel it partway through a run.
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();

  std::expected<RunEnd, RuntimeError> run_with_token() {
    // The token is attached before start, so it applies from before the first step.
    build().set_cancel_token(token);
    return runtime_->start(RunId("r"), {});
  }
  std::expected<RunEnd, RuntimeError> continue_elsewhere() {
    // A fresh runtime over the same store, with no token, so the cancelled thread can be
    // continued.
    runtime_ = std::make_unique<GraphRuntime>(graph_, registry_, conditions_, store_);
    return runtime_->resume(RunId("r"), {});
  }
};

TEST_F(Cancel, StopsAsTheNodeReturnsAndDropsItsOutputWithoutRetrying) {
  chain({"a", "b", "c"});
  // Declares "b" a second time, now with three attempts; the later declaration is the one used.
  node("b").retry_policy = graph::RetryPolicy{.max_attempts = 3};
  int calls = 0;
  handle("b", [&](GraphState) {
    ++calls;
    // The token the node's waits watch is the run's, and the caller's cancel reaches it.
    const CancelToken* current = current_cancel_token();
    // While the handler runs, current_cancel_token points at a token that is not yet cancelled
    // before token->cancel() and is cancelled after it.
    EXPECT_TRUE(current != nullptr && !current->cancelled());
    token->cancel();
    EXPECT_TRUE(current != nullptr && current->cancelled());
    return NodeOutput{.error = "request failed: cancelled"};
  });
  auto end = run_with_token();
  ASSERT_FALSE(end);
  // The cancel comes back as an error: the handler's failure output is dropped, there is no retry
  // despite three attempts, and no failed event is sent.
  EXPECT_EQ(end.error(), RuntimeError::cancelled(RunId("r")));
  EXPECT_EQ(end.error().message(), "run 'r' was cancelled");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(events(), (Events{"started a", R"(completed a {"last":"a"})", "started b"}));
  const Checkpoint latest = checkpoints().back();
  EXPECT_EQ(latest.state.status, GraphStatus::kRunning);
  // The newest checkpoint is still running at "b", so the thread can continue from there.
  EXPECT_EQ(latest.state.current_node, NodeId("b"));

  // Replaces "b"'s handler with one that succeeds, so the resumed run reruns "b" and then "c".
  updates("b", {{"last", "b"}});
  auto resumed = continue_elsewhere();
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(json::to_string(resumed->state.channels), R"({"last":"c"})");
}

TEST_F(Cancel, AFanOutCancelledMidwayLeavesNoCheckpointOfItsStep) {
  node("a").fan_out = graph::FanOut{{NodeId("b1"), NodeId("b2")}, NodeId("j")};
  updates("a", {});
  handle("b1", [&](GraphState) {
    token->cancel();
    return NodeOutput::from_update({{"b1", true}});
  });
  updates("b2", {{"b2", true}});
  node("j");
  updates("j", {});
  auto end = run_with_token();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), RuntimeError::Kind::kCancelled);
  // The newest checkpoint is still one at "a": the fan-out step, cut short in b1, saved none.
  EXPECT_EQ(checkpoints().back().state.current_node, NodeId("a"));
  // Once the run has returned, no token is current.
  EXPECT_EQ(current_cancel_token(), nullptr);
}

TEST_F(Cancel, ATokenCancelledBeforehandStopsTheRunBeforeItsFirstStep) {
  chain({"a"});
  token->cancel();
  auto end = run_with_token();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), RuntimeError::Kind::kCancelled);
  EXPECT_TRUE(events().empty());
  // The start checkpoint is saved before the cancel is noticed, and no node starts.
  EXPECT_EQ(checkpoint_ids(), (std::vector<std::string>{"r:0"}));
}

}  // namespace
}  // namespace quennal::runtime
