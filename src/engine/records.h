// What a run shows its caller, as JSON objects under the key names callers
// read: the events of a run, its outcome, and the lines of a thread's
// history. Every key is written here by name; the adapters only convert.
// Channels and updates never show the engine's own bookkeeping channels
// (agents::is_agent_channel), which checkpoints keep. What a run waits for
// shows them whole: an agent's calls awaiting a decision are listed there.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graph-runtime/interfaces.h"
#include "graph-runtime/run_records.h"
#include "graph-runtime/runtime.h"
#include "json/value.h"

namespace quennal::engine {

// Named values in the order a caller shows them; a later field of the same
// name replaces an earlier one.
using Record = std::vector<std::pair<std::string, json::Value>>;

// {"type", "threadId", "node", ..., "timestamp"}: "node-started",
// "node-completed", "node-failed", "run-suspended", "run-completed" or
// "run-failed" with what the event says ("update", "error", "traceback",
// "attempt", "reason", "waitingFor", "step", "branch"); a node's activity
// under its own type, its details first (the event's own keys win a clash).
Record event_record(const runtime::RunEvent& event);

// {"status", "channels", "currentNode", "step", "checkpointId", "threadId",
//  "reason", "waitingFor", "error", "traceback"}: reason and waitingFor are
// null unless the run suspended, error unless it failed, traceback unless
// an error raised in a node's own code failed it.
Record outcome_record(const runtime::RunEnd& end);

// {"id", "step", "status", "node", "time", "parent", "writers"}: parent is
// null for a thread's first checkpoint.
Record history_line(const runtime::CheckpointSummary& line);

}  // namespace quennal::engine
