// What a run records: the events of its progress and the checkpoints of its
// state. Timestamps are now_string texts taken when the record is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph-model/definition.h"
#include "graph-model/ids.h"
#include "json/value.h"

namespace quennal::runtime {

using graph::GraphState;
using graph::NodeId;
using graph::RunId;

// Where a node execution sits in its run: the step it belongs to (counted
// from 1 as state.step will count it) and, in a step that runs several tasks
// at once, its place among them (0 when it runs alone).
struct TaskPlace {
  std::uint64_t step = 0;
  std::uint32_t branch = 0;

  friend bool operator==(const TaskPlace&, const TaskPlace&) = default;
};

// A node, or a fan-out branch, is about to run.
struct NodeStarted {
  RunId run_id;
  NodeId node_id;
  std::string timestamp;
  TaskPlace place;

  friend bool operator==(const NodeStarted&, const NodeStarted&) = default;
};

// Where an error raised in a node's own code came from, when that code can
// say: its traceback as text, and the file and line it was raised at.
struct ErrorTrace {
  std::string traceback;
  std::string file;
  std::uint64_t line = 0;

  friend bool operator==(const ErrorTrace&, const ErrorTrace&) = default;
};

// Why a run failed: its failed node's error text and, for an error raised in
// that node's own code, where it came from.
struct Failure {
  std::string error;
  std::optional<ErrorTrace> trace;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// What a suspended run waits for: the reason, and the payload of the
// interrupt that stopped it (empty at a human gate).
struct Suspension {
  std::string reason;
  json::Object waiting_for;

  friend bool operator==(const Suspension&, const Suspension&) = default;
};

// A node or branch yielded an output without error or interrupt, and its
// update has been merged.
struct NodeCompleted {
  RunId run_id;
  NodeId node_id;
  json::Object update;
  std::string timestamp;
  TaskPlace place;

  friend bool operator==(const NodeCompleted&, const NodeCompleted&) = default;
};

// One attempt of a node yielded an error.
struct NodeFailed {
  RunId run_id;
  NodeId node_id;
  std::string error;
  std::string timestamp;
  std::uint32_t attempt = 1;  // 1 for the first attempt
  TaskPlace place;

  friend bool operator==(const NodeFailed&, const NodeFailed&) = default;
};

// The run has been suspended and checkpointed.
struct RunSuspended {
  RunId run_id;
  NodeId node_id;  // the node that caused the suspension
  std::string reason;
  std::string timestamp;
  json::Object payload;  // of the interrupt that caused it; empty at a human gate

  friend bool operator==(const RunSuspended&, const RunSuspended&) = default;
};

// The run ended with status "completed".
struct RunCompleted {
  RunId run_id;
  std::string timestamp;

  friend bool operator==(const RunCompleted&, const RunCompleted&) = default;
};

// A node used up its attempts; the run ended with status "failed".
struct RunFailed {
  RunId run_id;
  std::string error;
  std::string timestamp;
  std::optional<ErrorTrace> trace;

  friend bool operator==(const RunFailed&, const RunFailed&) = default;
};

// Something a node reports while it works, for a UI to show: an agent's
// "model-call-started", "tool-call-completed", "token" ...; type names it,
// details holds what it says.
struct NodeActivity {
  RunId run_id;
  NodeId node_id;
  std::string type;
  json::Object details;
  std::string timestamp;
  TaskPlace place;
  // Handed to subscribers, never recorded: there are too many (tokens).
  bool transient = false;

  friend bool operator==(const NodeActivity&, const NodeActivity&) = default;
};

using RunEvent = std::variant<NodeStarted, NodeCompleted, NodeFailed, RunSuspended, RunCompleted,
                              RunFailed, NodeActivity>;

// One node execution a step owes: the node and, for a Send, its own input,
// laid over the channels the node sees.
struct Task {
  NodeId node;
  std::optional<json::Object> input;

  friend bool operator==(const Task&, const Task&) = default;
};

// A task of an unfinished step that has done its work: its update waits to
// be merged in task order once every task of the step is done.
struct FinishedTask {
  std::size_t index = 0;  // in Superstep::tasks
  json::Object update;
  // Where it asked to go (jumps, then Sends); absent: its edges decide.
  std::optional<std::vector<Task>> jump;

  friend bool operator==(const FinishedTask&, const FinishedTask&) = default;
};

// What the next step of a run runs when it is more than state.current_node
// alone: tasks that run at once on the same state, a fan-out's join, and
// those tasks that finished before the run stopped (an interrupt or a failed
// sibling), so a resume runs only the rest.
struct Superstep {
  std::vector<Task> tasks;
  std::optional<NodeId> join_at;  // where the run goes once every task is done
  std::vector<FinishedTask> finished;

  friend bool operator==(const Superstep&, const Superstep&) = default;
};

// A stored copy of a run state; state.checkpoint_id equals id. Its parent
// and writers place it in the thread's tree of checkpoints: a resume from an
// earlier checkpoint (a fork) starts a branch whose parent is that one.
struct Checkpoint {
  std::string id;  // "<run id>:<counter>"
  RunId run_id;
  GraphState state;
  std::string created_at;
  std::optional<Superstep> superstep;  // absent: the next step runs state.current_node
  std::optional<std::string> parent;   // the checkpoint its state grew from
  // The nodes whose work it records, in task order; empty for the caller's
  // input or update.
  std::vector<NodeId> writers;
  std::optional<Suspension> suspension;  // present when state.status is suspended
  std::optional<Failure> failure;        // present when state.status is failed
  // No run has begun the step the checkpoint stands before: an edit wrote
  // it, as a node's output or over a checkpoint that was itself so.
  bool step_pending = false;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace quennal::runtime
