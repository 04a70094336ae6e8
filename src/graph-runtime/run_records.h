// What a run records: the events of its progress and the checkpoints of its
// state. Timestamps are now_string texts taken when the record is made.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "graph-model/ids.h"
#include "graph-model/definition.h"
#include "json/value.h"

namespace quennal::runtime {

using graph::GraphState;
using graph::NodeId;
using graph::RunId;

// A node, or a fan-out branch, is about to run.
struct NodeStarted {
  RunId run_id;
  NodeId node_id;
  std::string timestamp;

  friend bool operator==(const NodeStarted&, const NodeStarted&) = default;
};

// A node or branch yielded an output without error or interrupt, and its
// update has been merged.
struct NodeCompleted {
  RunId run_id;
  NodeId node_id;
  json::Object update;
  std::string timestamp;

  friend bool operator==(const NodeCompleted&, const NodeCompleted&) = default;
};

// One attempt of a node yielded an error.
struct NodeFailed {
  RunId run_id;
  NodeId node_id;
  std::string error;
  std::string timestamp;
  std::uint32_t attempt = 1;  // 1 for the first attempt

  friend bool operator==(const NodeFailed&, const NodeFailed&) = default;
};

// The run has been suspended and checkpointed.
struct RunSuspended {
  RunId run_id;
  NodeId node_id;  // the node that caused the suspension
  std::string reason;
  std::string timestamp;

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

  friend bool operator==(const RunFailed&, const RunFailed&) = default;
};

// Something a node reports while it works, for a UI to show: an agent's
// "model-call-started", "tool-call-completed" ...; type names it, details
// holds what it says.
struct NodeActivity {
  RunId run_id;
  NodeId node_id;
  std::string type;
  json::Object details;
  std::string timestamp;

  friend bool operator==(const NodeActivity&, const NodeActivity&) = default;
};

using RunEvent = std::variant<NodeStarted, NodeCompleted, NodeFailed, RunSuspended, RunCompleted,
                              RunFailed, NodeActivity>;

// A stored copy of a run state; state.checkpoint_id equals id.
struct Checkpoint {
  std::string id;  // "<run id>:<counter>"
  RunId run_id;
  GraphState state;
  std::string created_at;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace quennal::runtime
