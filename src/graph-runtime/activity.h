// What a node reports while it works (an agent's model and tool calls, a
// model's tokens). The runtime opens a scope around each call of a node
// handler; what the handler reports in it travels as the task's other events
// do: in order with them, delivered on the thread that delivers the run's
// events, with the task's place.
#pragma once

#include <string>

#include "graph-runtime/run_control.h"
#include "graph-runtime/run_records.h"
#include "json/value.h"

namespace quennal::runtime {

// While it lives, reports made on the calling thread are emitted as
// NodeActivity of node in run, at place. Scopes nest (a node that runs a
// graph of its own); the arguments must outlive the scope.
class [[nodiscard]] ActivityScope {
 public:
  ActivityScope(const RunId& run, const NodeId& node, TaskPlace place, const Emit& emit);
  ~ActivityScope();
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  friend void report_activity(std::string type, json::Object details, bool transient);

  const RunId& run_;
  const NodeId& node_;
  TaskPlace place_;
  const Emit& emit_;
  ActivityScope* outer_;
};

// Emits a NodeActivity of the node the calling thread runs; outside every
// scope it goes nowhere. A transient one (a model's token) reaches the
// subscribers only: the bus does not record it.
void report_activity(std::string type, json::Object details, bool transient = false);

}  // namespace quennal::runtime
