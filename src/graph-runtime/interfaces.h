// The contracts between the runtime and the code that runs inside it, and the
// in-memory services a runtime owns: registries, event bus, checkpointer.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph-model/ids.h"
#include "graph-model/types.h"
#include "base/poisonable_mutex.h"
#include "graph-runtime/types.h"
#include "json/value.h"

namespace quennal::runtime {

using graph::GraphState;
using graph::NodeId;
using graph::RunId;

// Channel name to value, in ascending byte order of the names.
using UpdateMap = json::Object;

// A node's request to suspend the run; the payload is merged into the
// channels instead of the update.
struct Interrupt {
  std::string reason;
  UpdateMap payload;
};

// The result of one node execution.
struct NodeOutput {
  UpdateMap update;
  // When present, overrides the edges: the first id runs next, an empty list
  // ends the run.
  std::optional<std::vector<NodeId>> goto_nodes;
  std::optional<Interrupt> interrupt;
  std::optional<std::string> error;  // this execution failed, and why

  static NodeOutput from_update(UpdateMap update) { return NodeOutput{std::move(update)}; }
};

// A node's work: called with a fresh copy of the run state, on the calling
// thread; it reports failure through NodeOutput::error, never by throwing.
using NodeHandler = std::shared_ptr<const std::function<NodeOutput(GraphState)>>;

// Whether a conditional edge may be taken.
using EdgeCondition = std::shared_ptr<const std::function<bool(const GraphState&)>>;

// Told of every event emitted on a bus; must not emit to that bus.
using EventSubscriber = std::shared_ptr<const std::function<void(const RunEvent&)>>;

// Wraps a synchronous function from the state to an update map; the function
// runs inside the handler call, exactly once per call.
NodeHandler sync_handler(std::function<UpdateMap(const GraphState&)> function);

class NodeRegistry {
 public:
  virtual ~NodeRegistry() = default;
  // Stores the handler under id, replacing and releasing any earlier one.
  virtual void register_handler(NodeId id, NodeHandler handler) = 0;
  // The handler stored under id; null when there is none.
  virtual NodeHandler resolve(const NodeId& id) const = 0;
};

class InMemoryNodeRegistry final : public NodeRegistry {
 public:
  void register_handler(NodeId id, NodeHandler handler) override;
  NodeHandler resolve(const NodeId& id) const override;

 private:
  std::unordered_map<NodeId, NodeHandler> handlers_;
};

// Edge conditions by name. An unregistered name counts as a condition that
// does not hold.
class InMemoryConditionRegistry {
 public:
  // Stores the condition under name, replacing any earlier one.
  void add(std::string name, EdgeCondition condition);
  // The condition stored under name; null when there is none.
  EdgeCondition find(std::string_view name) const;

 private:
  std::map<std::string, EdgeCondition, std::less<>> conditions_;
};

class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual void emit(RunEvent event) = 0;
};

// Calls every subscriber, in the order added, before recording the event.
// Its two locks are never held together; one broken by an aborting
// subscriber makes every later emit an InternalFault.
class InMemoryEventBus final : public EventBus {
 public:
  void emit(RunEvent event) override;
  void subscribe(EventSubscriber subscriber);
  // The recorded events, in order of emission.
  std::vector<RunEvent> events() const;

 private:
  mutable PoisonableMutex events_mutex_{"event bus mutex poisoned"};
  std::deque<RunEvent> events_;
  mutable PoisonableMutex subscribers_mutex_{"event bus mutex poisoned"};
  std::vector<EventSubscriber> subscribers_;
};

class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  virtual void save(Checkpoint checkpoint) = 0;
};

// Keeps every saved checkpoint, per run, in order of saving.
class InMemoryCheckpointer final : public Checkpointer {
 public:
  void save(Checkpoint checkpoint) override;
  // The run's checkpoints in order of saving; empty for an unknown run.
  std::vector<Checkpoint> checkpoints(const RunId& run_id) const;

 private:
  mutable PoisonableMutex mutex_{"checkpointer mutex poisoned"};
  std::unordered_map<RunId, std::deque<Checkpoint>> checkpoints_;
};

}  // namespace quennal::runtime
