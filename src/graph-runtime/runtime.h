// Runs a graph definition node by node: merges updates through reducers,
// follows edges, jumps and fan-outs, retries failing nodes, suspends at human
// gates and interrupts, enforces the recursion limit, and records an event
// per happening and a checkpoint per step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph-model/types.h"
#include "graph-runtime/interfaces.h"
#include "base/poisonable_mutex.h"
#include "graph-runtime/types.h"

namespace quennal::runtime {

// Whole milliseconds since the Unix epoch in decimal; "0" before the epoch.
std::string now_string();
std::string timestamp_string(std::chrono::system_clock::time_point time);

// The errors that end a run without a final state.
class RuntimeError {
 public:
  enum class Kind {
    kNodeNotDeclared,
    kNoHandler,
    kNoCheckpoint,
    kCheckpointNotFound,
    kRecursionLimitExceeded,
  };

  static RuntimeError node_not_declared(const NodeId& node);
  static RuntimeError no_handler(const NodeId& node);
  static RuntimeError no_checkpoint(const RunId& run);
  static RuntimeError checkpoint_not_found(std::string_view checkpoint_id, const RunId& run);
  static RuntimeError recursion_limit_exceeded(const RunId& run);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  RuntimeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

inline constexpr std::uint32_t kDefaultRecursionLimit = 1000;

class GraphRuntime {
 public:
  // Does not validate the definition and cannot fail. Of nodes sharing an
  // id, the later one in the list is used.
  GraphRuntime(graph::GraphDefinition definition, InMemoryNodeRegistry registry,
               InMemoryConditionRegistry conditions);
  GraphRuntime(const GraphRuntime&) = delete;
  GraphRuntime& operator=(const GraphRuntime&) = delete;

  // Runs from the entry node with the input channels until the run completes,
  // suspends or fails, and returns the final state.
  std::expected<GraphState, RuntimeError> start(RunId run_id, UpdateMap input);

  // What the runtime's runs have recorded so far.
  InMemoryEventBus& event_bus() { return event_bus_; }
  const InMemoryCheckpointer& checkpointer() const { return checkpointer_; }
  // The run's last checkpoint, or NoCheckpoint.
  std::expected<Checkpoint, RuntimeError> latest_checkpoint(const RunId& run_id) const;
  // The run's checkpoint with the given id, or CheckpointNotFound.
  std::expected<Checkpoint, RuntimeError> find_checkpoint(const RunId& run_id,
                                                          std::string_view checkpoint_id) const;

 private:
  using Step = std::expected<GraphState, RuntimeError>;

  Step run_loop(GraphState state);
  Step execute_node(GraphState state);
  GraphState complete_step(GraphState state, const graph::NodeDefinition& node,
                           NodeOutput output);
  GraphState fail(GraphState state, std::string error);
  std::optional<NodeId> next_node(const NodeId& from, const GraphState& state) const;
  void run_branches(const graph::FanOut& fan_out, GraphState& state);
  std::expected<void, RuntimeError> consume_step(const RunId& run_id);
  GraphState persist_checkpoint(GraphState state);
  GraphState suspend(GraphState state, const NodeId& node, std::string reason);
  void emit(RunEvent event) { event_bus_.emit(std::move(event)); }

  graph::GraphDefinition definition_;
  std::unordered_map<NodeId, graph::NodeDefinition> node_index_;
  // Each node's outgoing edges, in the definition's list order.
  std::unordered_map<NodeId, std::vector<const graph::EdgeDefinition*>> outgoing_;
  std::uint32_t recursion_limit_;
  InMemoryNodeRegistry registry_;
  InMemoryConditionRegistry conditions_;
  InMemoryCheckpointer checkpointer_;
  InMemoryEventBus event_bus_;
  std::atomic<std::uint64_t> checkpoint_counter_{0};
  PoisonableMutex step_counts_mutex_{"steps mutex poisoned"};
  std::unordered_map<RunId, std::uint64_t> step_counts_;  // guarded by step_counts_mutex_
};

}  // namespace quennal::runtime
