// The contracts between the runtime and the code that runs inside it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph-model/ids.h"
#include "graph-model/types.h"
#include "json/value.h"

namespace quennal::runtime {

using graph::GraphState;
using graph::NodeId;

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

// Wraps a synchronous function from the state to an update map.
NodeHandler sync_handler(std::function<UpdateMap(const GraphState&)> function);

}  // namespace quennal::runtime
