// Runs in steps: what a step runs at once, how its updates merge, where the
// run goes after it, and how it stops, fails and resumes.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "graph-runtime/activity.h"
#include "graph-runtime/runtime.h"
#include "json/writer.h"

namespace quennal::runtime {
namespace {

using graph::EdgeType;
using graph::GraphStatus;
using graph::NodeType;
using namespace std::chrono_literals;

// A graph "g" entered at "a" whose nodes log their names into the append
// channel "log"; run() starts run "r" in steps on a fresh runtime.
class Steps : public ::testing::Test {
 public:
  // Nodes append to "log", which starts as an empty array, so a run's log lists the nodes' entries
  // in merge order.
  Steps() {
    graph_.id = graph::GraphId("g");
    graph_.entry_node_id = NodeId("a");
    graph_.channels["log"] = {"list", graph::ChannelReducer::kAppend, json::Value(json::Array{})};
  }

  // The returned reference lets a test set a retry policy or fan-out on the node just added.
  graph::NodeDefinition& node(std::string id, NodeType type = NodeType::kAction) {
    graph_.nodes.push_back(graph::NodeDefinition{.id = NodeId(id), .type = type, .label = id});
    return graph_.nodes.back();
  }
  // The edge id joins the two node ids. Naming a condition makes the edge conditional.
  void edge(std::string from, std::string to, std::optional<std::string> condition = {}) {
    graph_.edges.push_back(
        graph::EdgeDefinition{graph::EdgeId(from + to), NodeId(from), NodeId(to),
                              condition ? EdgeType::kConditional : EdgeType::kDefault, condition});
  }
  void route(std::string name, std::function<Route(const GraphState&)> route) {
    conditions_.add(
        name, std::make_shared<const std::function<Route(const GraphState&)>>(std::move(route)));
  }
  // Every call is recorded under calls_mutex_ before the handler runs, because branches may call
  // handlers on other threads.
  void handle(std::string id, std::function<NodeOutput(GraphState)> handler) {
    registry_.register_handler(NodeId(id),
                               std::make_shared<const std::function<NodeOutput(GraphState)>>(
                                   [id, handler = std::move(handler)](GraphState state) {
                                     {
                                       std::lock_guard lock(calls_mutex_);
                                       calls_.push_back(id);
                                     }
                                     return handler(std::move(state));
                                   }));
  }
  // Nodes that log their own name.
  void loggers(std::vector<std::string> ids) {
    for (const std::string& id : ids) {
      node(id);
      handle(id, [id](GraphState) { return NodeOutput::from_update({{"log", id}}); });
    }
  }

  // Each build makes a fresh checkpointer and runtime, so a rebuilt case never sees an earlier
  // case's checkpoints.
  GraphRuntime& build(RuntimeOptions options = {.concurrent = true}) {
    store_ = std::make_shared<InMemoryCheckpointer>();
    runtime_ = std::make_unique<GraphRuntime>(graph_, registry_, conditions_, store_, options);
    return *runtime_;
  }
  std::expected<RunEnd, RuntimeError> run(UpdateMap input = {}) {
    return build().start(RunId("r"), std::move(input));
  }
  // On error it returns the message, so a case can expect either a log or an error text.
  std::string log(const std::expected<RunEnd, RuntimeError>& state) const {
    if (!state) return state.error().message();
    return json::to_string(*state->state.channels.find("log"));
  }
  std::size_t calls(const std::string& id) const {
    std::lock_guard lock(calls_mutex_);
    return std::ranges::count(calls_, id);
  }

  graph::GraphDefinition graph_;
  InMemoryNodeRegistry registry_;
  InMemoryConditionRegistry conditions_;
  std::shared_ptr<InMemoryCheckpointer> store_;
  std::unique_ptr<GraphRuntime> runtime_;
  // Static, so the wrapping lambdas reach them without capturing the fixture. TearDown clears the
  // calls after each test.
  static inline std::mutex calls_mutex_;
  static inline std::vector<std::string> calls_;

  void TearDown() override { calls_.clear(); }
};

// Each branch waits at a barrier that only all of them together pass, so the
// run ends only if they run at the same time; the last to finish merges first
// in no case: updates follow the declared order.
TEST_F(Steps, FanOutBranchesRunAtOnceOnTheSameStateAndMergeInDeclaredOrder) {
  loggers({"a", "j"});
  // a fans out to b1, b2 and b3, which meet again at j.
  graph_.nodes[0].fan_out = graph::FanOut{{NodeId("b1"), NodeId("b2"), NodeId("b3")}, NodeId("j")};
  // b1's own edge goes to an undefined node. The expected log shows the fan-out continues at j,
  // not along this edge.
  edge("b1", "elsewhere");
  // The barrier opens only when all three branches wait at it together, so running them one after
  // another would hang.
  std::barrier together(3);
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "b" + std::to_string(i);
    node(id);
    handle(id, [&together, id, i](GraphState state) {
      together.arrive_and_wait();
      // b1 sleeps 20 ms, b2 10 ms and b3 0 ms, so they finish in reverse order, yet the log keeps
      // b1, b2, b3.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (3 - i)));
      return NodeOutput::from_update(
          {{"log", id + " saw " + std::to_string(state.channels.find("log")->as_array().size())}});
    });
  }
  auto end = run();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(log(end), R"(["a","b1 saw 1","b2 saw 1","b3 saw 1","j"])");
  EXPECT_EQ(end->state.step, 3u);
  EXPECT_EQ(end->state.current_node, NodeId("j"));
}

TEST_F(Steps, EdgesJumpsAndRoutersChooseWhatRunsNext) {
  struct Case {
    std::string name;
    std::function<void(Steps&)> build;
    std::string log;
  };
  // Builds a handler for "a" that logs "a" and jumps to the given nodes. In the jump case, b never
  // runs although a has an edge to it.
  const auto ends_at = [](std::vector<std::string> ids) {
    return [ids](GraphState) {
      return NodeOutput{.update = {{"log", "a"}},
                        .goto_nodes = std::vector<NodeId>(ids.begin(), ids.end())};
    };
  };
  const Case cases[] = {
      {"every default edge, joining where they meet",
       [](Steps& t) {
         // b and c both run in one step, and j runs once where they meet.
         t.edge("a", "b");
         t.edge("a", "c");
         t.edge("b", "j");
         t.edge("c", "j");
       },
       R"(["a","b","c","j"])"},
      {"a condition that holds before the default edges",
       [](Steps& t) {
         // A condition that holds wins over a's default edges, so only c runs.
         t.route("yes", [](const GraphState&) { return true; });
         t.edge("a", "c", "yes");
         t.edge("a", "b");
         t.edge("a", "j");
       },
       R"(["a","c"])"},
      {"a jump to several",
       [&](Steps& t) {
         t.edge("a", "b");
         t.handle("a", ends_at({"c", "j"}));
       },
       R"(["a","c","j"])"},
      {"a router's list, in its order, each once",
       [](Steps& t) {
         // Duplicates in the router's list collapse and the list's order is kept, giving j then b.
         // The default edge to c is not taken.
         t.route("pick", [](const GraphState&) { return std::vector<std::string>{"j", "b", "j"}; });
         t.edge("a", "b", "pick");
         t.edge("a", "j", "pick");
         t.edge("a", "c");
       },
       R"(["a","j","b"])"},
      {"a router's end",
       [](Steps& t) {
         // "end" stops the run after a.
         t.route("pick", [](const GraphState&) { return std::vector<std::string>{"end"}; });
         t.edge("a", "b", "pick");
         t.edge("a", "c");
       },
       R"(["a"])"},
      {"a router's choice that no edge of it leads to",
       [](Steps& t) {
         // c is reached only by a default edge, not by an edge of "pick", so the run fails with
         // the message below.
         t.route("pick", [](const GraphState&) { return std::vector<std::string>{"c"}; });
         t.edge("a", "b", "pick");
         t.edge("a", "j", "pick");
         t.edge("a", "c");
       },
       "condition 'pick' at node 'a' chose 'c', which none of its edges leads to (they lead "
       "to 'b', 'j', or \"end\")"},
  };
  // Each case starts from an empty graph, registry and condition set. build() supplies a fresh
  // store.
  for (const Case& c : cases) {
    graph_.nodes.clear();
    graph_.edges.clear();
    registry_ = {};
    conditions_ = {};
    loggers({"a", "b", "c", "j"});
    c.build(*this);
    EXPECT_EQ(log(run()), c.log) << c.name;
  }
}

TEST_F(Steps, SendsRunANodePerItemWithItsInputAndGatherInOrder) {
  loggers({"a", "done"});
  node("sum");
  edge("sum", "done");
  handle("a", [](GraphState) {
    NodeOutput output;
    for (const char* doc : {"x", "y", "z"}) {
      // Three sends run "sum" once each, and each send carries its own "doc" input.
      output.sends.push_back(Task{NodeId("sum"), json::Object{{"doc", doc}}});
    }
    return output;
  });
  handle("sum", [](GraphState state) {
    // The send's input shows up as a channel in the state given to "sum".
    return NodeOutput::from_update({{"log", state.channels.find("doc")->as_string()}});
  });
  auto end = run();
  ASSERT_TRUE(end) << end.error().message();
  // "doc" is not among the final channels, and the log keeps the sends' order.
  EXPECT_EQ(json::to_string(end->state.channels), R"({"log":["x","y","z","done"]})");
  EXPECT_EQ(calls("sum"), 3u);
  // done runs once, though sum ran three times.
  EXPECT_EQ(calls("done"), 1u);
}

TEST_F(Steps, ANodeSentManyTimesAsksTheConditionOfItsEdgesOnceInTheStep) {
  loggers({"done"});
  node("a");
  loggers({"sum"});
  // A conditional edge, so the test can count how often "go" is evaluated.
  edge("sum", "done", "go");
  int asked = 0;
  route("go", [&asked](const GraphState&) {
    ++asked;
    return Route{true};
  });
  handle("a", [](GraphState) {
    NodeOutput output;
    // Fifty sends to the same node land in one step.
    for (int i = 0; i < 50; ++i) output.sends.push_back(Task{NodeId("sum"), json::Object{}});
    return output;
  });
  auto end = run();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(calls("sum"), 50u);
  EXPECT_EQ(calls("done"), 1u);
  // The condition is evaluated once for the step, not once per send.
  EXPECT_EQ(asked, 1);
}

// Each node logs the input of the Send it runs for, as its handler is told.
TEST_F(Steps, AHandlerIsToldTheInputOfTheSendItRunsForAndNoOtherIs) {
  for (const char* id : {"a", "plain", "each", "done"}) {
    node(id);
    handle(id, [id](GraphState) {
      NodeOutput output = NodeOutput::from_update(
          {{"log", std::string(id) + ":" + (sent_input() ? json::to_string(*sent_input()) : "-")}});
      if (std::string_view(id) != "a") return output;
      // a both jumps to "plain" and sends twice to "each". plain's entry comes before the sends'
      // in the expected log.
      output.goto_nodes = std::vector{NodeId("plain")};
      for (const char* doc : {"x", "y"}) {
        output.sends.push_back(Task{NodeId("each"), json::Object{{"doc", doc}}});
      }
      return output;
    });
  }
  edge("each", "done");
  EXPECT_EQ(log(run()),
            R"(["a:-","plain:-","each:{\"doc\":\"x\"}","each:{\"doc\":\"y\"}","done:-"])");
  // Outside a handler, there is no sent input.
  EXPECT_EQ(sent_input(), nullptr);
}

// b fails for good while c finishes; the resume runs b alone and merges c's
// recorded work in its place.
TEST_F(Steps, AFailedBranchFailsTheRunAndTheResumeRunsOnlyWhatDidNotFinish) {
  loggers({"a", "c", "j"});
  // The second field is the backoff in milliseconds. Here b gets 2 attempts with no wait, as
  // calls("b") == 2 confirms.
  node("b").retry_policy = graph::RetryPolicy{2, 0};
  // c comes first: a failing branch ends the ones after it, not before.
  for (const char* to : {"c", "b"}) edge("a", to);
  edge("b", "j");
  bool broken = true;
  handle("b", [&broken](GraphState) {
    if (broken) return NodeOutput{.error = "down"};
    return NodeOutput::from_update({{"log", "b"}});
  });
  auto failed = run();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state.status, GraphStatus::kFailed);
  EXPECT_EQ(failed->state.current_node, NodeId("b"));
  // c finished, but its update is not merged into the failed state.
  EXPECT_EQ(log(failed), R"(["a"])");
  EXPECT_EQ(calls("b"), 2u);
  ASSERT_TRUE(store_->checkpoints(RunId("r")).back().superstep);
  // The failed step's checkpoint records one finished task, c's.
  EXPECT_EQ(store_->checkpoints(RunId("r")).back().superstep->finished.size(), 1u);

  broken = false;
  // The resume runs b alone. c's recorded update is merged in declared order (c before b), then j
  // runs.
  auto resumed = runtime_->resume(RunId("r"), {});
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(log(resumed), R"(["a","c","b","j"])");
  EXPECT_EQ(calls("c"), 1u);
  EXPECT_EQ(calls("j"), 1u);
}

// b finishes while c stops the step; an update written as c finishes c's
// task beside b's work, merged in task order. With d, ended by c's failure
// before it finished, the step still owes d: the resume runs d alone.
TEST_F(Steps, AnUpdateAsAStoppedTaskKeepsWhatTheStepsOtherTasksFinished) {
  struct Case {
    std::string name;
    NodeOutput c;
    bool with_d;
    std::string current_after_update;
    std::string log;
  };
  const Case cases[] = {
      {"c failed", NodeOutput{.error = "down"}, false, "j", R"(["a","b-work","c-by-hand","j"])"},
      {"c interrupted", NodeOutput{.interrupt = Interrupt{"ask", {}}}, false, "j",
       R"(["a","b-work","c-by-hand","j"])"},
      {"c failed, d owed", NodeOutput{.error = "down"}, true, "d",
       R"(["a","b-work","c-by-hand","d","j"])"},
  };
  for (const Case& c : cases) {
    graph_.nodes.clear();
    graph_.edges.clear();
    registry_ = {};
    calls_.clear();
    bool resuming = false;
    loggers({"a", "j"});
    node("b");
    node("c");
    handle("b", [](GraphState) { return NodeOutput::from_update({{"log", "b-work"}}); });
    // c returns the case's failure or interrupt.
    handle("c", [&c](GraphState) { return c.c; });
    std::vector<std::string> branches{"b", "c"};
    if (c.with_d) {
      node("d");
      branches.push_back("d");
      handle("d", [&resuming](GraphState) {
        // On the first run, d waits on the run's token until c's failure ends the wait, then
        // returns nothing. On the resume it logs "d".
        if (!resuming && current_cancel_token()->sleep_for(60s)) return NodeOutput{};
        return NodeOutput::from_update({{"log", "d"}});
      });
    }
    for (const std::string& branch : branches) {
      edge("a", branch);
      edge(branch, "j");
    }
    auto stopped = run();
    ASSERT_TRUE(stopped) << c.name << ": " << stopped.error().message();
    ASSERT_NE(stopped->state.status, GraphStatus::kCompleted) << c.name;

    // Writes the update as if c produced it, finishing c's task in the stopped step.
    auto updated = runtime_->update_state(RunId("r"), {{"log", "c-by-hand"}}, NodeId("c"));
    ASSERT_TRUE(updated) << c.name << ": " << updated.error().message();
    EXPECT_EQ(updated->status, GraphStatus::kRunning) << c.name;
    // With d still owed, the run continues at d; otherwise the step is complete and moves on to j.
    EXPECT_EQ(updated->current_node, NodeId(c.current_after_update)) << c.name;
    resuming = true;
    auto resumed = runtime_->resume(RunId("r"), {});
    ASSERT_TRUE(resumed) << c.name << ": " << resumed.error().message();
    EXPECT_EQ(resumed->state.status, GraphStatus::kCompleted) << c.name;
    EXPECT_EQ(log(resumed), c.log) << c.name;
    // b's recorded work is reused, not rerun.
    EXPECT_EQ(calls("b"), 1u) << c.name;
    EXPECT_EQ(calls("c"), 1u) << c.name;
  }
}

namespace {
// Read by the interrupt poll installed below, standing in for Ctrl-C.
std::atomic<bool> g_ctrl_c = false;
}  // namespace

// b finishes, then the run stops while c waits: the thread's latest
// checkpoint records b's work, so the resume runs only c.
TEST_F(Steps, AStopInTheMiddleOfAStepKeepsWhatItsTasksFinished) {
  struct Case {
    std::string name;
    std::function<void(CancelToken&)> stop;
    RuntimeError::Kind kind;
  };
  const Case cases[] = {
      {"the caller cancels", [](CancelToken& token) { token.cancel(); },
       RuntimeError::Kind::kCancelled},
      {"Ctrl-C", [](CancelToken&) { g_ctrl_c = true; }, RuntimeError::Kind::kStopped},
  };
  // The poll is reset to null at the end, so later tests are not stopped by it.
  set_interrupt_poll([] { return g_ctrl_c.load(); });
  for (const Case& c : cases) {
    graph_.nodes.clear();
    graph_.edges.clear();
    registry_ = {};
    calls_.clear();
    g_ctrl_c = false;
    loggers({"a", "b", "j"});
    node("c");
    for (const char* branch : {"b", "c"}) {
      edge("a", branch);
      edge(branch, "j");
    }
    auto token = std::make_shared<CancelToken>();
    handle("c", [&c, token, this](GraphState) {
      // On the resume, c's second call logs "c" at once.
      if (calls("c") > 1) return NodeOutput::from_update({{"log", "c"}});
      while (calls("b") == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // b's outcome is in
      // The stop comes after b's outcome is in and while c is still running. c's "dropped" update
      // must never appear.
      c.stop(*token);
      (void)current_cancel_token()->sleep_for(60s);
      return NodeOutput::from_update({{"log", "dropped"}});
    });
    build().set_cancel_token(token);
    auto stopped = runtime_->start(RunId("r"), {});
    // Clears the flag so the poll does not also stop the resume.
    g_ctrl_c = false;
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.error().kind(), c.kind) << c.name;
    const Checkpoint latest = store_->checkpoints(RunId("r")).back();
    EXPECT_EQ(latest.state.status, GraphStatus::kRunning) << c.name;
    // The latest checkpoint names only b as a writer, so b is not rerun.
    EXPECT_EQ(latest.writers, std::vector<NodeId>{NodeId("b")}) << c.name;

    // A fresh token replaces the cancelled one before resuming.
    runtime_->set_cancel_token(std::make_shared<CancelToken>());
    auto resumed = runtime_->resume(RunId("r"), {});
    ASSERT_TRUE(resumed) << c.name << ": " << resumed.error().message();
    EXPECT_EQ(log(resumed), R"(["a","b","c","j"])") << c.name;
    EXPECT_EQ(calls("b"), 1u) << c.name;
  }
  set_interrupt_poll(nullptr);
}

// b sits in code the run cannot stop (an OpaqueCall deaf to every token)
// until the test lets it go, which it does only once the run has returned:
// the stopped run gave b up. What b gives then is dropped, and b's thread
// ends where its opaque code returns.
TEST_F(Steps, AStoppedRunGivesUpATaskInOpaqueCodeAndDropsWhatItGivesLater) {
  loggers({"a", "j"});
  node("b");
  node("c");
  for (const char* branch : {"b", "c"}) {
    edge("a", branch);
    edge(branch, "j");
  }
  // Flags shared with b's handler, which may outlive the run.
  struct Shared {
    std::atomic<bool> inside = false;
    std::atomic<bool> released = false;
    std::atomic<bool> waited_out = false;
    std::atomic<bool> past_end = false;
    std::atomic<bool> unwound = false;
  };
  auto shared = std::make_shared<Shared>();
  handle("b", [shared](GraphState) {
    struct Unwinds {
      Shared& shared;
      // Set when b's handler frame unwinds, so the test can wait for it.
      ~Unwinds() { shared.unwound = true; }
    } unwinds{*shared};
    // The token cannot interrupt b while this OpaqueCall is open.
    OpaqueCall opaque;
    shared->inside = true;
    // The 30 s deadline keeps the test from hanging if release never comes. waited_out records
    // whether it expired.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!shared->released && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    shared->waited_out = !shared->released;
    // The expectations below require that this call does not return normally once the run has
    // given b up, so past_end stays false and the destructor still runs.
    opaque.end();
    shared->past_end = true;
    return NodeOutput::from_update({{"log", "b"}});
  });
  auto token = std::make_shared<CancelToken>();
  handle("c", [shared, token](GraphState) {
    while (!shared->inside) std::this_thread::sleep_for(1ms);
    // c cancels only after b is inside opaque code.
    token->cancel();
    return NodeOutput{};
  });
  build().set_cancel_token(token);
  auto stopped = runtime_->start(RunId("r"), {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), RuntimeError::Kind::kCancelled);
  const std::size_t checkpoints = store_->checkpoints(RunId("r")).size();
  const std::size_t events = runtime_->event_bus().events().size();

  // Released only after start returned, so any later output from b comes after the run ended.
  shared->released = true;
  while (!shared->unwound) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(shared->waited_out);
  EXPECT_FALSE(shared->past_end);
  // Nothing b did after release reached the store or the bus.
  EXPECT_EQ(store_->checkpoints(RunId("r")).size(), checkpoints);
  EXPECT_EQ(runtime_->event_bus().events().size(), events);
}

TEST_F(Steps, AnInterruptOrAGateInABranchSuspendsAndTheResumeRunsTheRest) {
  loggers({"a", "b", "j"});
  node("ask");
  node("gate", NodeType::kHumanGate);
  for (const char* to : {"b", "ask", "gate"}) edge("a", to);
  for (const char* from : {"b", "ask", "gate"}) edge(from, "j");
  handle("ask", [](GraphState state) {
    if (!state.channels.contains("answer")) {
      // The interrupt payload's "log" entry is merged. The log reads a, asked, and the same
      // payload appears on the RunSuspended event.
      return NodeOutput{.interrupt = Interrupt{"question", {{"log", "asked"}}}};
    }
    return NodeOutput::from_update({{"log", "ask"}});
  });
  auto suspended = run();
  ASSERT_TRUE(suspended);
  EXPECT_EQ(suspended->state.status, GraphStatus::kSuspended);
  EXPECT_EQ(suspended->state.current_node, NodeId("ask"));
  // b's update is held back, not merged, while the step is suspended.
  EXPECT_EQ(log(suspended), R"(["a","asked"])");
  const auto events = runtime_->event_bus().events();
  const auto* last = std::get_if<RunSuspended>(&events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->reason, "question");
  EXPECT_EQ(last->payload, (json::Object{{"log", "asked"}}));

  // With "answer" set, ask takes its other path. The gate node has no handler and adds nothing to
  // the log.
  auto resumed = runtime_->resume(RunId("r"), {{"answer", 42}});
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(log(resumed), R"(["a","asked","b","ask","j"])");
  EXPECT_EQ(calls("b"), 1u);
  // b is not rerun, while ask runs a second time.
  EXPECT_EQ(calls("ask"), 2u);
}

TEST_F(Steps, EventsOfEachBranchKeepTheirOrderAndSayWhereTheyRan) {
  loggers({"a", "b", "c"});
  for (const char* to : {"b", "c"}) edge("a", to);
  ASSERT_TRUE(run());
  std::vector<std::string> of_c;
  for (const RunEvent& event : runtime_->event_bus().events()) {
    std::visit(
        [&of_c](const auto& e) {
          // Only events that carry a place are counted.
          if constexpr (requires { e.place; }) {
            if (e.node_id == NodeId("c")) {
              of_c.push_back(std::to_string(e.place.step) + "." + std::to_string(e.place.branch));
            }
          }
        },
        event);
  }
  // Two events for c, both at step 2, branch 1. b, c's earlier sibling in edge order, is branch 0.
  EXPECT_EQ(of_c, (std::vector<std::string>{"2.1", "2.1"}));
}

// What a branch reports while it works travels as its other events: on the
// calling thread, between its NodeStarted and NodeCompleted, with its place;
// transient reports reach subscribers and are not kept.
TEST_F(Steps, ActivityOfABranchArrivesOnTheCallingThreadInItsPlace) {
  loggers({"a", "b"});
  node("c");
  for (const char* to : {"b", "c"}) edge("a", to);
  handle("c", [](GraphState) {
    report_activity("kept", {{"n", 1}});
    report_activity("token", {{"text", "hi"}}, true);
    return NodeOutput::from_update({{"log", "c"}});
  });
  build();
  std::vector<std::string> seen;  // of c, on the calling thread
  const std::thread::id caller = std::this_thread::get_id();
  runtime_->event_bus().subscribe(std::make_shared<const std::function<void(const RunEvent&)>>(
      [&seen, caller](const RunEvent& event) {
        std::visit(
            [&](const auto& e) {
              if constexpr (requires { e.place; }) {
                if (e.node_id != NodeId("c")) return;
                // The variant index identifies non-activity events. Activity events replace it
                // with their type below.
                std::string what = std::to_string(event.index());
                if constexpr (requires { e.type; }) what = e.type;
                // " elsewhere" would mark a call off the caller's thread, and the expected list
                // has none.
                seen.push_back(what + " " + std::to_string(e.place.branch) +
                               (std::this_thread::get_id() == caller ? "" : " elsewhere"));
              }
            },
            event);
      }));
  ASSERT_TRUE(runtime_->start(RunId("r"), {}));
  // c's events arrive in order between its start and completion events (indices 0 and 1),
  // including the transient report.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 1", "kept 1", "token 1", "1 1"}));
  std::size_t kept = 0;
  for (const RunEvent& event : runtime_->event_bus().events()) {
    if (const auto* activity = std::get_if<NodeActivity>(&event)) {
      EXPECT_EQ(activity->type, "kept");
      ++kept;
    }
  }
  // The transient "token" report reached subscribers but was not stored.
  EXPECT_EQ(kept, 1u);
}

// The branch after a failing one waits on its run's current token, as a
// model request does; it is ended at once and runs again on resume. The
// branch before it goes on, so the error named is always the first's.
TEST_F(Steps, ABranchThatFailsEndsTheWaitsOfTheBranchesAfterIt) {
  loggers({"a", "j"});
  node("slow");
  node("failing");
  node("late");
  for (const char* to : {"slow", "failing", "late"}) edge("a", to);
  std::atomic<bool> failed_first = false;
  // slow finishes only after failing has already failed, so its update is among the finished ones.
  handle("slow", [&failed_first](GraphState) {
    while (!failed_first) std::this_thread::sleep_for(1ms);
    return NodeOutput::from_update({{"log", "slow"}});
  });
  handle("failing", [&failed_first](GraphState) {
    failed_first = true;
    return NodeOutput{.error = "down"};
  });
  handle("late", [](GraphState) {
    // late waits on its run's token. A true return means the wait was ended, and it reports an
    // error.
    if (current_cancel_token()->sleep_for(60s)) return NodeOutput{.error = "cancelled"};
    return NodeOutput::from_update({{"log", "late"}});
  });
  auto failed = run();
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->state.status, GraphStatus::kFailed);
  EXPECT_EQ(failed->state.current_node, NodeId("failing"));
  std::vector<std::string> failures;
  for (const RunEvent& event : runtime_->event_bus().events()) {
    if (const auto* node_failed = std::get_if<NodeFailed>(&event)) {
      failures.push_back(node_failed->node_id.str());
    }
  }
  // Only "failing" is reported as failed. late's error after being ended is not.
  EXPECT_EQ(failures, (std::vector<std::string>{"failing"}));
  ASSERT_TRUE(store_->checkpoints(RunId("r")).back().superstep);
  // slow finished; late was ended, so a resume runs it again.
  EXPECT_EQ(store_->checkpoints(RunId("r")).back().superstep->finished.size(), 1u);
}

TEST_F(Steps, AnExceptionInABranchEndsTheRunOnTheCallingThread) {
  loggers({"a", "b"});
  node("c");
  for (const char* to : {"b", "c"}) edge("a", to);
  // The exception escapes start on the caller's thread instead of becoming a node failure.
  handle("c", [](GraphState) -> NodeOutput { throw std::runtime_error("handler broke"); });
  build();
  EXPECT_THROW((void)runtime_->start(RunId("r"), {}), std::runtime_error);
}

TEST(Backoff, DoublesPerFailedAttemptUpToALimitAndJittersDownToHalf) {
  struct Case {
    std::uint32_t backoff_ms;
    std::uint32_t failed;
    double jitter;
    std::int64_t expected_ms;
  };
  // Delay is the base doubled per failed attempt after the first: 200 becomes 400 after 2. It is
  // capped at 60 000 ms unless the base is already larger (120 000 stays). Jitter 0 halves it: 800
  // becomes 400. A 0 base stays 0, and the maximum unsigned inputs give the base back, with no
  // overflow.
  const Case cases[] = {
      {200, 1, 1.0, 200},
      {200, 2, 1.0, 400},
      {200, 3, 0.0, 400},
      {200, 40, 1.0, 60'000},
      {120'000, 5, 1.0, 120'000},
      {0, 3, 1.0, 0},
      {4'294'967'295u, 4'294'967'295u, 1.0, 4'294'967'295},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_delay(c.backoff_ms, c.failed, c.jitter).count(), c.expected_ms)
        << c.backoff_ms << " after " << c.failed;
  }
}

TEST_F(Steps, RetriesWaitTheirBackoffWithinTheRunsBudget) {
  struct Case {
    std::chrono::milliseconds budget;
    std::size_t attempts;
    std::chrono::milliseconds at_least;  // between the first and the last attempt
  };
  // With 60 ms backoff and jitter down to half, three attempts wait at least 30 ms and then 60 ms.
  // With a 29 ms budget, one attempt is expected.
  for (const Case& c : {Case{900'000ms, 3, 30ms + 60ms}, Case{29ms, 1, 0ms}}) {
    graph_.nodes.clear();
    node("a").retry_policy = graph::RetryPolicy{3, 60};
    std::vector<std::chrono::steady_clock::time_point> times;
    handle("a", [&times](GraphState) {
      times.push_back(std::chrono::steady_clock::now());
      return NodeOutput{.error = "busy"};
    });
    auto end = build({.concurrent = true, .backoff_budget = c.budget}).start(RunId("r"), {});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state.status, GraphStatus::kFailed);
    ASSERT_EQ(times.size(), c.attempts);
    // The time between the first and last attempt covers the waits.
    EXPECT_GE(times.back() - times.front(), c.at_least);
  }
}

// The caller cancels the run while one branch waits between attempts.
TEST_F(Steps, ACancelEndsAWaitBetweenAttempts) {
  loggers({"a"});
  // A ten-minute backoff, so only the cancel can end the wait in time.
  node("retried").retry_policy = graph::RetryPolicy{2, 600'000};
  node("stopper");
  for (const char* to : {"retried", "stopper"}) edge("a", to);
  auto token = std::make_shared<CancelToken>();
  handle("retried", [](GraphState) { return NodeOutput{.error = "busy"}; });
  handle("stopper", [token](GraphState) {
    std::this_thread::sleep_for(20ms);
    token->cancel();
    return NodeOutput{};
  });
  build().set_cancel_token(token);
  auto end = runtime_->start(RunId("r"), {});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), RuntimeError::Kind::kCancelled);
  // The retry never started, because the cancel ended the wait before a second attempt.
  EXPECT_EQ(calls("retried"), 1u);
}

}  // namespace
}  // namespace quennal::runtime
