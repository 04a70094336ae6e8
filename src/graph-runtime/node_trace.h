// Log records of node executions: the start and the end with its duration at
// DEBUG, a failed attempt at WARNING. Costs nothing beyond a threshold check
// when neither level is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "graph-runtime/interfaces.h"

namespace quennal::runtime {

// Spans one call of a node's handler.
class NodeTrace {
 public:
  // Records the start; attempt counts from 1 up to attempt_limit.
  NodeTrace(const RunId& run, const NodeId& node, std::uint32_t attempt,
            std::uint32_t attempt_limit);
  NodeTrace(const NodeTrace&) = delete;
  NodeTrace& operator=(const NodeTrace&) = delete;

  // Records how the call ended.
  void finish(const NodeOutput& output) const;

 private:
  const RunId& run_;
  const NodeId& node_;
  std::uint32_t attempt_;
  std::uint32_t attempt_limit_;
  std::optional<std::chrono::steady_clock::time_point> started_;  // only when recording
};

}  // namespace quennal::runtime
