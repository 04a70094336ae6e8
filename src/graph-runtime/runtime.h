// Runs a graph definition node by node: merges updates through reducers,
// follows edges, jumps and fan-outs, retries failing nodes, suspends at human
// gates and interrupts, enforces the recursion limit, and records an event
// per happening and a checkpoint per step in its checkpoint store, from which
// a suspended, failed or interrupted run can be continued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel_token.h"
#include "base/mutex.h"
#include "base/poisonable_mutex.h"
#include "graph-model/definition.h"
#include "graph-runtime/channels.h"
#include "graph-runtime/interfaces.h"
#include "graph-runtime/run_control.h"
#include "graph-runtime/run_records.h"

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
    kRunCompleted,
    kCheckpointConflict,  // another writer continued the thread first
    kThreadBusy,          // another live worker holds the thread's lease
    kCheckpointStore,     // the store failed; what was committed before stays
    kCheckpointInvalid,   // the store holds what this engine did not write
    kCancelled,           // the run's cancel token stopped it
    kUnknownRoute,        // a router chose a node its edges do not lead to
    kStopped,             // the run was asked to stop (Ctrl-C)
    kInvalidUpdate,       // an update the graph's channels do not take
  };

  static RuntimeError node_not_declared(const NodeId& node);
  static RuntimeError no_handler(const NodeId& node);
  static RuntimeError no_checkpoint(const RunId& run);
  static RuntimeError checkpoint_not_found(std::string_view checkpoint_id, const RunId& run);
  static RuntimeError recursion_limit_exceeded(const RunId& run);
  static RuntimeError run_completed(const RunId& run);
  static RuntimeError cancelled(const RunId& run);
  // A store's refusal or failure, with the store's own text.
  static RuntimeError checkpoint_store(StoreError error);
  // The router named condition, asked at node from, chose what its edges
  // from there do not lead to.
  static RuntimeError unknown_route(std::string_view condition, const NodeId& from,
                                    std::string_view chosen, std::vector<NodeId> targets);
  static RuntimeError stopped(const RunId& run);
  // A channel an update names that neither the graph declares nor the
  // thread holds.
  static RuntimeError unknown_channel(std::string_view channel, const RunId& thread);
  // An input or update that would give a channel a type it does not declare.
  static RuntimeError mistyped(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  RuntimeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

inline constexpr std::uint32_t kDefaultRecursionLimit = 1000;

// How a runtime runs what a graph lets run at once.
struct RuntimeOptions {
  // Off, one node at a time: a fan-out's branches one after another, each
  // seeing those before; of several default edges or jump targets only the
  // first; no wait between attempts. On, in steps: every task a step owes
  // (a fan-out's branches, the targets of every default edge taken, of a
  // jump, of a router, and Sends) runs at once on the state as it was when
  // the step began; their updates are merged in task order, a failed task
  // fails the run, an interrupted one suspends it, and a resume runs only
  // the tasks that had not finished. Failed attempts wait their retry
  // policy's backoff before the next.
  bool concurrent = false;
  std::size_t max_parallel = 16;  // tasks of one step running at the same time
  // All waits between attempts of one run together.
  std::chrono::milliseconds backoff_budget{900'000};
  // Whether what merges into channels must fit their declared types
  // (type_mismatch): a node's output that does not fails the node, an input
  // or update that does not is refused (Mistyped).
  bool check_types = false;
  // Merges bound to channels in place of their declared reducers.
  Reducers reducers;
};

// What a run ended with: its final state and, when it stopped short, why.
struct RunEnd {
  GraphState state;
  std::optional<Suspension> suspension;  // present when state.status is suspended
  std::optional<Failure> failure;        // present when state.status is failed
};

class GraphRuntime {
 public:
  // Does not validate the definition and cannot fail. Of nodes sharing an
  // id, the later one in the list is used. Checkpoints go to the given store,
  // or to an in-memory one that lives with the runtime.
  GraphRuntime(graph::GraphDefinition definition, InMemoryNodeRegistry registry,
               InMemoryConditionRegistry conditions,
               std::shared_ptr<Checkpointer> checkpointer = nullptr, RuntimeOptions options = {});
  GraphRuntime(const GraphRuntime&) = delete;
  GraphRuntime& operator=(const GraphRuntime&) = delete;

  // Runs from the entry node with the input channels until the run completes,
  // suspends or fails, and returns how it ended. A thread that already has
  // checkpoints gets the new run appended to its history.
  std::expected<RunEnd, RuntimeError> start(RunId run_id, UpdateMap input);

  // Continues the thread from its latest checkpoint, or from an earlier one
  // (a fork), with update merged into the channels: past a human gate, into
  // the interrupted or failed node again, or on from where a run stopped. A
  // completed run is refused (RunCompleted). The continuation is appended to
  // the thread's history, so two writers resuming one thread at once get
  // one history: the second fails with a checkpoint conflict.
  std::expected<RunEnd, RuntimeError> resume(RunId thread, UpdateMap update,
                                             std::optional<std::string> checkpoint_id = {});

  // Writes a new checkpoint of the thread, after its latest, with update
  // merged into the channels through their reducers, running no node. With
  // as_node the update counts as that node's output: the thread goes on
  // where the node's edges lead (running, or completed when they lead
  // nowhere); without, the thread stays where it stood. On a thread stopped
  // in a step of several, the work its tasks finished stays: an update as
  // one of its unfinished tasks finishes that task, and the step ends once
  // none is left (merging in task order); an update as another node ends
  // the step as one more task in place of the unfinished ones. An update
  // naming a channel neither declared nor held by the thread, or as_node an
  // undeclared node, is refused.
  std::expected<GraphState, RuntimeError> update_state(RunId thread, UpdateMap update,
                                                       std::optional<NodeId> as_node);

  // Runs stop when token is cancelled: before their next step, or as the
  // node running then returns, whose output is dropped. The thread's latest
  // checkpoint is then the one before that node, so a resume runs it again;
  // in a step of several, it also records the tasks that finished before the
  // stop, which the resume does not run again. A task still inside code the
  // run cannot stop (an OpaqueCall) shortly after the stop is given up
  // (run_at_once): its output is dropped whenever it comes.
  // The token is current (see CancelScope) while handlers and conditions run,
  // so their network waits end at once too.
  void set_cancel_token(std::shared_ptr<const CancelToken> token) { cancel_ = std::move(token); }

  // What the runtime's runs have recorded so far.
  InMemoryEventBus& event_bus() { return event_bus_; }
  const Checkpointer& checkpointer() const { return *checkpointer_; }
  // The run's last checkpoint, or NoCheckpoint.
  std::expected<Checkpoint, RuntimeError> latest_checkpoint(const RunId& run_id) const;
  // The run's checkpoint with the given id, or CheckpointNotFound.
  std::expected<Checkpoint, RuntimeError> find_checkpoint(const RunId& run_id,
                                                          std::string_view checkpoint_id) const;

 private:
  using Step = std::expected<RunEnd, RuntimeError>;

  using Output = std::expected<NodeOutput, RuntimeError>;

  // Steps on from a saved state while it is running.
  Step run_loop(RunEnd saved, Superstep next);
  // One node at a time.
  Step execute_node(RunControl& control, GraphState state);
  Step complete_step(GraphState state, const graph::NodeDefinition& node, NodeOutput output);
  void run_branches(const graph::FanOut& fan_out, GraphState& state);
  // In steps.
  Step run_superstep(RunControl& control, GraphState state, Superstep& step);
  Output run_task(RunControl& control, const GraphState& state, const Task& task, TaskPlace place,
                  const Emit& emit) const;
  Step end_superstep(GraphState state, Superstep& step, std::vector<Output> outcomes);
  void keep_finished(GraphState state, Superstep& step, std::vector<Output>& outcomes);
  std::expected<Superstep, RuntimeError> advance(GraphState& state, Superstep step) const;
  // The targets of each node's edges chosen so far in a step: a node that
  // ran several times (Sends) leaves by its edges once.
  using ChosenEdges = std::unordered_map<NodeId, std::vector<NodeId>>;
  std::expected<std::vector<Task>, RuntimeError> successors(const FinishedTask& task,
                                                            const Superstep& step,
                                                            const GraphState& state,
                                                            ChosenEdges& chosen) const;
  // Both.
  // sent: the input of the Send the node runs for, if it does (see sent_input).
  Output attempt(const graph::NodeDefinition& node, const GraphState& state,
                 const json::Object* sent, TaskPlace place, const Emit& emit,
                 RunControl& control) const;
  // The targets of the edges a node leaves by: a router's choice, else the
  // first conditional edge that holds or default edge, in list order; of
  // default edges, in steps, every one.
  std::expected<std::vector<NodeId>, RuntimeError> chosen_edges(const NodeId& from,
                                                                const GraphState& state) const;
  std::expected<std::vector<NodeId>, RuntimeError> routed(
      const NodeId& from, std::string_view condition, const std::vector<std::string>& names) const;
  // Mistyped for an input or update that does not fit the channels' types,
  // when the runtime checks them.
  std::expected<void, RuntimeError> check_types(const UpdateMap& update) const;
  // NodeNotDeclared for the first task whose node the graph does not declare.
  std::expected<void, RuntimeError> check_declared(const Superstep& step) const;
  Step fail(GraphState state, const NodeId& node, Failure failure, const Superstep* step = nullptr);
  std::expected<void, RuntimeError> consume_step(const RunId& run_id);
  // Saves the state, and the step it stands before when that is more than
  // its current node alone, as the thread's newest checkpoint; the state's
  // checkpoint_id names the checkpoint it must follow. record gives the
  // checkpoint's writers, suspension, failure and parent (absent: the one
  // it follows); the rest is filled in.
  Step persist_checkpoint(GraphState state, const Superstep* step = nullptr,
                          Checkpoint record = {});
  std::uint64_t next_checkpoint_number(const std::optional<std::string>& previous);
  std::expected<std::optional<Checkpoint>, RuntimeError> latest(const RunId& thread) const;
  Step suspend(GraphState state, const NodeId& node, Interrupt interrupt,
               const Superstep* step = nullptr);
  void emit(RunEvent event) { event_bus_.emit(std::move(event)); }

  graph::GraphDefinition definition_;
  std::unordered_map<NodeId, graph::NodeDefinition> node_index_;
  // Each node's outgoing edges, in the definition's list order.
  std::unordered_map<NodeId, std::vector<const graph::EdgeDefinition*>> outgoing_;
  std::uint32_t recursion_limit_;
  RuntimeOptions options_;
  InMemoryNodeRegistry registry_;
  InMemoryConditionRegistry conditions_;
  std::shared_ptr<Checkpointer> checkpointer_;
  std::shared_ptr<const CancelToken> cancel_ = std::make_shared<const CancelToken>();
  InMemoryEventBus event_bus_;
  std::atomic<std::uint64_t> checkpoint_counter_{0};
  PoisonableMutex step_counts_mutex_{"steps mutex poisoned"};
  std::unordered_map<RunId, std::uint64_t> step_counts_ GUARDED_BY(step_counts_mutex_);
};

}  // namespace quennal::runtime
