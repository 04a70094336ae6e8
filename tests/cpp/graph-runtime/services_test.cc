/*
 * Exercises the in-memory services the graph runtime builds on: the node and condition registries,
 * the sync handler wrapper, the event bus, the checkpointer and the timestamp helpers. The helpers
 * above the tests build small values. constant_handler and handler_value tag a handler with a
 * number and read it back, so a test can tell which registration a lookup returned. started and
 * checkpoint make events and checkpoints that differ only in node, run or id. ids_of reduces a
 * checkpoint list to its ids, so a test can check order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/internal_fault.h"
#include "graph-runtime/interfaces.h"
#include "graph-runtime/runtime.h"

namespace quennal::runtime {
namespace {

// The handler's whole update is the single key "v", which lets tests tell two registrations apart.
NodeHandler constant_handler(int value) {
  return sync_handler([value](const GraphState&) { return UpdateMap{{"v", value}}; });
}

int handler_value(const NodeHandler& handler) {
  // Runs the handler on a default GraphState and reads "v" back as an unsigned number, so it
  // expects an update like constant_handler's.
  return *(*handler)(GraphState{}).update.find("v")->as_u64();
}

NodeStarted started(std::string node) { return NodeStarted{RunId("r"), NodeId(node), "1"}; }

Checkpoint checkpoint(std::string run, std::string id) {
  return Checkpoint{std::move(id), RunId(run), GraphState{}, "1"};
}

std::vector<std::string> ids_of(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::string> ids;
  for (const Checkpoint& c : checkpoints) ids.push_back(c.id);
  return ids;
}

TEST(NodeRegistry, ResolvesTheLastHandlerRegisteredUnderAnId) {
  InMemoryNodeRegistry registry;
  // Before any registration, an id resolves to null.
  EXPECT_EQ(registry.resolve(NodeId("a")), nullptr);
  registry.register_handler(NodeId("a"), constant_handler(1));
  // A second registration under the same id replaces the first, so resolving "a" yields the
  // handler that returns 2.
  registry.register_handler(NodeId("a"), constant_handler(2));
  ASSERT_NE(registry.resolve(NodeId("a")), nullptr);
  EXPECT_EQ(handler_value(registry.resolve(NodeId("a"))), 2);
  // Ids are matched case-sensitively: "A" is not "a".
  EXPECT_EQ(registry.resolve(NodeId("A")), nullptr);
}

TEST(ConditionRegistry, FindsByExactName) {
  InMemoryConditionRegistry conditions;
  conditions.add("yes", std::make_shared<const std::function<Route(const GraphState&)>>(
                            [](const GraphState&) { return true; }));
  EXPECT_NE(conditions.find("yes"), nullptr);
  // Names are matched exactly, including case.
  EXPECT_EQ(conditions.find("Yes"), nullptr);
}

TEST(SyncHandler, RunsTheFunctionOnceInsideTheCallAndReportsOnlyAnUpdate) {
  int calls = 0;
  NodeHandler handler = sync_handler([&calls](const GraphState& state) {
    ++calls;
    return UpdateMap{{"seen", state.current_node.str()}};
  });
  GraphState state;
  state.current_node = NodeId("n");
  // The handler is called directly, and the counter shows the wrapped function ran during this
  // call.
  NodeOutput output = (*handler)(state);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.update, (UpdateMap{{"seen", "n"}}));
  // Only the update is filled; goto, interrupt and error stay empty.
  EXPECT_FALSE(output.goto_nodes);
  EXPECT_FALSE(output.interrupt);
  EXPECT_FALSE(output.error);
}

TEST(EventBus, RecordsEventsWithoutSubscribers) {
  InMemoryEventBus bus;
  bus.emit(started("a"));
  bus.emit(started("b"));
  // With no subscribers, events are still kept, in emit order.
  EXPECT_EQ(bus.events(), (std::vector<RunEvent>{started("a"), started("b")}));
}

TEST(EventBus, CallsSubscribersInOrderBeforeRecording) {
  InMemoryEventBus bus;
  std::vector<std::string> calls;
  for (std::string name : {"A", "B"}) {
    bus.subscribe(std::make_shared<const std::function<void(const RunEvent&)>>(
        [&, name](const RunEvent& event) {
          // Each subscriber notes how many events the bus already held. "recorded 0" for x shows
          // that subscribers run before x is stored.
          calls.push_back(name + " " + std::get<NodeStarted>(event).node_id.str() + " recorded " +
                          std::to_string(bus.events().size()));
        }));
  }
  bus.emit(started("x"));
  bus.emit(started("y"));
  EXPECT_EQ(calls, (std::vector<std::string>{"A x recorded 0", "B x recorded 0", "A y recorded 1",
                                             "B y recorded 1"}));
}

TEST(EventBus, AnAbortingSubscriberBreaksTheBus) {
  InMemoryEventBus bus;
  bus.subscribe(std::make_shared<const std::function<void(const RunEvent&)>>(
      [](const RunEvent&) { throw std::runtime_error("subscriber gave up"); }));
  // The first emit passes the subscriber's exception to the caller.
  EXPECT_THROW(bus.emit(started("a")), std::runtime_error);
  try {
    // After that, emit fails with InternalFault instead of returning.
    bus.emit(started("b"));
    FAIL() << "emit on a broken bus returned";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(std::string(fault.what()), "event bus mutex poisoned");
  }
  // subscribe fails the same way, whatever its argument.
  EXPECT_THROW(bus.subscribe(nullptr), InternalFault);
  // The emit that threw stored nothing.
  EXPECT_TRUE(bus.events().empty());
}

TEST(Checkpointer, KeepsEachThreadsCheckpointsInSavingOrder) {
  InMemoryCheckpointer checkpointer;
  // A thread's first save names no predecessor.
  ASSERT_TRUE(checkpointer.save(checkpoint("r1", "r1:0"), std::nullopt));
  ASSERT_TRUE(checkpointer.save(checkpoint("r2", "r2:1"), std::nullopt));
  // This save follows r1:0, r1's latest. The r2 save in between does not count, because each run
  // id keeps its own chain.
  ASSERT_TRUE(checkpointer.save(checkpoint("r1", "r1:2"), "r1:0"));
  EXPECT_EQ(ids_of(checkpointer.checkpoints(RunId("r1"))),
            (std::vector<std::string>{"r1:0", "r1:2"}));
  EXPECT_EQ(ids_of(checkpointer.checkpoints(RunId("r2"))), (std::vector<std::string>{"r2:1"}));
  EXPECT_TRUE(checkpointer.checkpoints(RunId("r3")).empty());
  // latest and find return a result whose value is an optional checkpoint.
  EXPECT_EQ(checkpointer.latest(RunId("r1"))->value().id, "r1:2");
  EXPECT_EQ(checkpointer.find(RunId("r1"), "r1:0")->value().id, "r1:0");
  // find looks only within the given run, so r1's id is not found under r2.
  EXPECT_FALSE(checkpointer.find(RunId("r2"), "r1:0")->has_value());
  EXPECT_FALSE(checkpointer.latest(RunId("r3"))->has_value());
}

TEST(Checkpointer, RefusesASaveThatDoesNotFollowTheThreadsLatest) {
  InMemoryCheckpointer checkpointer;
  ASSERT_TRUE(checkpointer.save(checkpoint("r", "r:0"), std::nullopt));
  ASSERT_TRUE(checkpointer.save(checkpoint("r", "r:1"), "r:0"));
  // Once r:1 is latest, both an older predecessor (r:0) and none at all are refused.
  for (const std::optional<std::string>& stale :
       {std::optional<std::string>("r:0"), std::optional<std::string>()}) {
    auto saved = checkpointer.save(checkpoint("r", "r:2"), stale);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), StoreError::conflict(RunId("r")));
    EXPECT_EQ(saved.error().message(),
              "checkpoint conflict on thread 'r': another writer continued it from the same "
              "checkpoint");
  }
  // Refused saves leave the stored list unchanged.
  EXPECT_EQ(ids_of(checkpointer.checkpoints(RunId("r"))), (std::vector<std::string>{"r:0", "r:1"}));
}

TEST(Timestamps, AreWholeMillisecondsSinceTheEpochOrZeroBefore) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  struct Case {
    system_clock::time_point time;
    std::string text;
  };
  // Times before the epoch become "0", and sub-millisecond parts are dropped: 1500 ms plus 999 µs
  // prints "1500".
  const Case cases[] = {
      {system_clock::time_point{}, "0"},
      {system_clock::time_point{} - 1ms, "0"},
      {system_clock::time_point{} - 1000h, "0"},
      {system_clock::time_point{} + 1500ms + 999us, "1500"},
      {system_clock::time_point{} + 1'700'000'000'123ms, "1700000000123"},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_string(c.time), c.text);

  const std::string now = now_string();
  // The current time prints as digits only, with no leading zero.
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
  EXPECT_NE(now.front(), '0');
}

}  // namespace
}  // namespace quennal::runtime
