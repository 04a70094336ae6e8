/*
 * Logs one call of a node's handler. The constructor stamps a steady-clock start time and writes a
 * DEBUG "started" record, and finish() later writes the outcome with the elapsed time. The start
 * time is taken only when WARNING records are enabled, so finish() writes nothing for a trace
 * built with that level off. The object holds references to the run and node ids, which must
 * outlive it.
 */
#include "graph-runtime/node_trace.h"

#include <string>
#include <vector>

#include "base/log.h"

namespace quennal::runtime {

namespace {

using log::Area;
using log::Level;

std::string quoted(const NodeId& node) { return "node '" + node.str() + "'"; }

}  // namespace

NodeTrace::NodeTrace(const RunId& run, const NodeId& node, std::uint32_t attempt,
                     std::uint32_t attempt_limit)
    : run_(run), node_(node), attempt_(attempt), attempt_limit_(attempt_limit) {
  // Leaving started_ empty here makes finish() a no-op, even if the level is enabled later.
  if (!log::enabled(Area::kRuntime, Level::kWarning)) return;
  started_ = std::chrono::steady_clock::now();
  if (!log::enabled(Area::kRuntime, Level::kDebug)) return;
  std::string message = quoted(node_) + " started";
  // A first attempt omits the counter; attempt 2 of 3 reads "started (attempt 2 of 3)".
  if (attempt_ > 1) {
    message +=
        " (attempt " + std::to_string(attempt_) + " of " + std::to_string(attempt_limit_) + ")";
  }
  log::write(Area::kRuntime, Level::kDebug, message,
             {{"run_id", run_.str()},
              {"node", node_.str()},
              {"attempt", std::int64_t{attempt_}},
              {"max_attempts", std::int64_t{attempt_limit_}}});
}

void NodeTrace::finish(const NodeOutput& output) const {
  if (!started_) return;
  // Failures go out at WARNING, and completions and interrupts at DEBUG, each checked separately.
  const Level level = output.error ? Level::kWarning : Level::kDebug;
  if (!log::enabled(Area::kRuntime, level)) return;
  const double milliseconds = log::milliseconds_since(*started_);
  std::string_view outcome = "completed";
  std::string message;
  if (output.error) {
    outcome = "failed";
    // With attempts left, e.g. 1 of 3, the message says ", retrying: " before the error; at 3 of 3
    // it says ": " only.
    message = quoted(node_) + " failed on attempt " + std::to_string(attempt_) + " of " +
              std::to_string(attempt_limit_) + " after " + log::duration_text(milliseconds) +
              (attempt_ < attempt_limit_ ? ", retrying: " : ": ") + *output.error;
    if (output.trace) {
      message += " (" + output.trace->file + ", line " + std::to_string(output.trace->line) + ")";
    }
  } else {
    // An interrupt is reported only when there is no error, because an error takes the other
    // branch.
    if (output.interrupt) outcome = "interrupted";
    message =
        quoted(node_) + " " + std::string(outcome) + " in " + log::duration_text(milliseconds);
  }
  std::vector<log::Field> fields{
      {"run_id", run_.str()},
      {"node", node_.str()},
      {"attempt", std::int64_t{attempt_}},
      {"max_attempts", std::int64_t{attempt_limit_}},
      {"outcome", outcome},
      {"duration_ms", milliseconds},
  };
  if (output.error) fields.push_back({"error", *output.error});
  if (output.trace) {
    fields.push_back({"file", output.trace->file});
    fields.push_back({"line", static_cast<std::int64_t>(output.trace->line)});
    fields.push_back({"traceback", output.trace->traceback});
  }
  log::write(Area::kRuntime, level, message, fields);
}

}  // namespace quennal::runtime
