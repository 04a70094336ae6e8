#include "graph-runtime/runtime.h"

#include <charconv>
#include <utility>

#include "base/excerpt.h"
#include "graph-runtime/channels.h"
#include "graph-runtime/node_trace.h"

namespace quennal::runtime {

using graph::GraphStatus;

namespace {

// The counter at the end of a checkpoint id "<run id>:<n>".
std::optional<std::uint64_t> number_of(std::string_view checkpoint_id) {
  const std::size_t colon = checkpoint_id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const char* last = checkpoint_id.data() + checkpoint_id.size();
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(checkpoint_id.data() + colon + 1, last, number);
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

}  // namespace

std::string now_string() { return timestamp_string(std::chrono::system_clock::now()); }

std::string timestamp_string(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch < since_epoch.zero()) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

RuntimeError RuntimeError::node_not_declared(const NodeId& node) {
  return {Kind::kNodeNotDeclared,
          "node '" + escaped_excerpt(node.str()) + "' is not declared in graph"};
}

RuntimeError RuntimeError::no_handler(const NodeId& node) {
  return {Kind::kNoHandler, "no node handler registered for '" + node.str() + "'"};
}

RuntimeError RuntimeError::no_checkpoint(const RunId& run) {
  return {Kind::kNoCheckpoint, "no checkpoint found for run '" + run.str() + "'"};
}

RuntimeError RuntimeError::checkpoint_not_found(std::string_view checkpoint_id, const RunId& run) {
  return {Kind::kCheckpointNotFound,
          "checkpoint '" + std::string(checkpoint_id) + "' not found for run '" + run.str() + "'"};
}

RuntimeError RuntimeError::recursion_limit_exceeded(const RunId& run) {
  return {Kind::kRecursionLimitExceeded, "recursion limit exceeded for run '" + run.str() + "'"};
}

RuntimeError RuntimeError::run_completed(const RunId& run) {
  return {Kind::kRunCompleted, "run '" + run.str() + "' is completed and cannot be resumed"};
}

RuntimeError RuntimeError::checkpoint_store(StoreError error) {
  const Kind kind = error.kind() == StoreError::Kind::kConflict ? Kind::kCheckpointConflict
                                                                 : Kind::kCheckpointStore;
  return {kind, std::string(error.message())};
}

GraphRuntime::GraphRuntime(graph::GraphDefinition definition, InMemoryNodeRegistry registry,
                           InMemoryConditionRegistry conditions,
                           std::shared_ptr<Checkpointer> checkpointer)
    : definition_(std::move(definition)),
      recursion_limit_(definition_.recursion_limit.value_or(kDefaultRecursionLimit)),
      registry_(std::move(registry)),
      conditions_(std::move(conditions)),
      checkpointer_(checkpointer ? std::move(checkpointer)
                                 : std::make_shared<InMemoryCheckpointer>()) {
  for (const graph::NodeDefinition& node : definition_.nodes) {
    node_index_.insert_or_assign(node.id, node);
  }
  for (const graph::EdgeDefinition& edge : definition_.edges) {
    outgoing_[edge.from].push_back(&edge);
  }
}

std::expected<GraphState, RuntimeError> GraphRuntime::start(RunId run_id, UpdateMap input) {
  auto previous = latest(run_id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  std::string now = now_string();
  GraphState state{
      .run_id = std::move(run_id),
      .graph_id = definition_.id,
      .current_node = definition_.entry_node_id,
      .status = GraphStatus::kRunning,
      .channels = build_initial_channels(definition_.channels, std::move(input)),
      .step = 0,
      // The checkpoint the run's first one follows in the thread's history.
      .checkpoint_id = *previous ? std::optional((*previous)->id) : std::nullopt,
      .created_at = now,
      .updated_at = std::move(now),
  };
  Step saved = persist_checkpoint(std::move(state));
  if (!saved) return saved;
  return run_loop(std::move(*saved));
}

std::expected<GraphState, RuntimeError> GraphRuntime::resume(
    RunId thread, UpdateMap update, std::optional<std::string> checkpoint_id) {
  auto newest = latest_checkpoint(thread);
  if (!newest) return std::unexpected(std::move(newest.error()));
  std::string follows = newest->id;
  auto from = !checkpoint_id || *checkpoint_id == newest->id
                  ? std::move(newest)
                  : find_checkpoint(thread, *checkpoint_id);
  if (!from) return std::unexpected(std::move(from.error()));

  GraphState state = std::move(from->state);
  if (state.status == GraphStatus::kCompleted) {
    return std::unexpected(RuntimeError::run_completed(thread));
  }
  auto node = node_index_.find(state.current_node);
  const bool past_gate = state.status == GraphStatus::kSuspended &&
                         node != node_index_.end() &&
                         node->second.type == graph::NodeType::kHumanGate;
  if (past_gate) emit(NodeCompleted{state.run_id, state.current_node, update, now_string()});
  apply_update(definition_.channels, state.channels, std::move(update));
  state.status = GraphStatus::kRunning;
  state.updated_at = now_string();
  state.checkpoint_id = std::move(follows);
  if (past_gate) {
    if (std::optional<NodeId> next = next_node(state.current_node, state)) {
      state.current_node = std::move(*next);
    } else {
      state.status = GraphStatus::kCompleted;
    }
  }
  Step saved = persist_checkpoint(std::move(state));
  if (!saved) return saved;
  return run_loop(std::move(*saved));
}

std::expected<Checkpoint, RuntimeError> GraphRuntime::latest_checkpoint(
    const RunId& run_id) const {
  auto found = latest(run_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(RuntimeError::no_checkpoint(run_id));
  return std::move(**found);
}

std::expected<Checkpoint, RuntimeError> GraphRuntime::find_checkpoint(
    const RunId& run_id, std::string_view checkpoint_id) const {
  auto found = checkpointer_->find(run_id, checkpoint_id);
  if (!found) return std::unexpected(RuntimeError::checkpoint_store(std::move(found.error())));
  if (!*found) return std::unexpected(RuntimeError::checkpoint_not_found(checkpoint_id, run_id));
  return std::move(**found);
}

std::expected<std::optional<Checkpoint>, RuntimeError> GraphRuntime::latest(
    const RunId& thread) const {
  auto found = checkpointer_->latest(thread);
  if (!found) return std::unexpected(RuntimeError::checkpoint_store(std::move(found.error())));
  return std::move(*found);
}

std::expected<GraphState, RuntimeError> GraphRuntime::run_loop(GraphState state) {
  while (state.status == GraphStatus::kRunning) {
    Step next = execute_node(std::move(state));
    if (!next) return std::unexpected(std::move(next.error()));
    state = std::move(*next);
  }
  if (state.status == GraphStatus::kCompleted) emit(RunCompleted{state.run_id, now_string()});
  return state;
}

// One step: the node at state.current_node, with its retries, and the choice
// of what runs next.
GraphRuntime::Step GraphRuntime::execute_node(GraphState state) {
  const NodeId id = state.current_node;
  auto indexed = node_index_.find(id);
  if (indexed == node_index_.end()) return std::unexpected(RuntimeError::node_not_declared(id));
  const graph::NodeDefinition& node = indexed->second;
  if (auto counted = consume_step(state.run_id); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  emit(NodeStarted{state.run_id, id, now_string()});
  if (node.type == graph::NodeType::kHumanGate) return suspend(std::move(state), id, "human-gate");

  const std::uint32_t attempt_limit =
      node.retry_policy && node.retry_policy->max_attempts >= 1 ? node.retry_policy->max_attempts
                                                                 : 1;
  NodeOutput output;
  for (std::uint32_t attempt = 1;; ++attempt) {
    NodeHandler handler = registry_.resolve(id);
    if (!handler) return std::unexpected(RuntimeError::no_handler(id));
    const NodeTrace trace(state.run_id, id, attempt, attempt_limit);
    output = (*handler)(state);
    trace.finish(output);
    if (!output.error) break;
    emit(NodeFailed{state.run_id, id, *output.error, now_string(), attempt});
    if (attempt >= attempt_limit) return fail(std::move(state), std::move(*output.error));
  }

  if (output.interrupt) {
    apply_update(definition_.channels, state.channels, std::move(output.interrupt->payload));
    ++state.step;
    state.updated_at = now_string();
    return suspend(std::move(state), id, std::move(output.interrupt->reason));
  }
  return complete_step(std::move(state), node, std::move(output));
}

// The node succeeded: merge its update, then move on by fan-out, goto or edges.
GraphRuntime::Step GraphRuntime::complete_step(GraphState state, const graph::NodeDefinition& node,
                                       NodeOutput output) {
  apply_update(definition_.channels, state.channels, output.update);
  emit(NodeCompleted{state.run_id, node.id, std::move(output.update), now_string()});
  ++state.step;
  state.updated_at = now_string();

  std::optional<NodeId> next;
  if (node.fan_out) {
    run_branches(*node.fan_out, state);
    next = node.fan_out->join_at;
  } else if (output.goto_nodes) {
    if (!output.goto_nodes->empty()) next = std::move(output.goto_nodes->front());
  } else {
    next = next_node(node.id, state);
  }
  if (next) state.current_node = std::move(*next);
  else state.status = GraphStatus::kCompleted;
  return persist_checkpoint(std::move(state));
}

// Branches run one after another, each seeing the updates before it. Their
// errors, interrupts and jumps are ignored; a branch without a handler is
// skipped after its NodeStarted.
void GraphRuntime::run_branches(const graph::FanOut& fan_out, GraphState& state) {
  for (const NodeId& branch : fan_out.parallel_to) {
    emit(NodeStarted{state.run_id, branch, now_string()});
    NodeHandler handler = registry_.resolve(branch);
    if (!handler) continue;
    const NodeTrace trace(state.run_id, branch, 1, 1);
    NodeOutput output = (*handler)(state);
    trace.finish(output);
    apply_update(definition_.channels, state.channels, output.update);
    emit(NodeCompleted{state.run_id, branch, std::move(output.update), now_string()});
  }
}

GraphRuntime::Step GraphRuntime::fail(GraphState state, std::string error) {
  state.status = GraphStatus::kFailed;
  ++state.step;
  state.updated_at = now_string();
  Step saved = persist_checkpoint(std::move(state));
  if (saved) emit(RunFailed{saved->run_id, std::move(error), now_string()});
  return saved;
}

// The first outgoing edge, in list order, that is a default edge or whose
// named condition is registered and holds.
std::optional<NodeId> GraphRuntime::next_node(const NodeId& from, const GraphState& state) const {
  auto edges = outgoing_.find(from);
  if (edges == outgoing_.end()) return std::nullopt;
  for (const graph::EdgeDefinition* edge : edges->second) {
    if (edge->type == graph::EdgeType::kDefault) return edge->to;
    if (!edge->condition) continue;
    EdgeCondition condition = conditions_.find(*edge->condition);
    if (condition && (*condition)(state)) return edge->to;
  }
  return std::nullopt;
}

// Counts one node execution for the run; the count is kept even past the limit.
std::expected<void, RuntimeError> GraphRuntime::consume_step(const RunId& run_id) {
  std::uint64_t count;
  {
    auto guard = step_counts_mutex_.lock();
    count = ++step_counts_[run_id];
  }
  if (count > recursion_limit_) return std::unexpected(RuntimeError::recursion_limit_exceeded(run_id));
  return {};
}

GraphRuntime::Step GraphRuntime::persist_checkpoint(GraphState state) {
  std::optional<std::string> previous = std::move(state.checkpoint_id);
  const std::uint64_t number = next_checkpoint_number(previous);
  state.checkpoint_id = state.run_id.str() + ":" + std::to_string(number);
  auto saved = checkpointer_->save(
      Checkpoint{*state.checkpoint_id, state.run_id, state, now_string()}, previous);
  if (!saved) return std::unexpected(RuntimeError::checkpoint_store(std::move(saved.error())));
  return state;
}

// The runtime's counter, or the number after the checkpoint this one
// follows when that is higher: a thread continued by a fresh runtime (in
// another process, say) keeps its ids distinct and increasing.
std::uint64_t GraphRuntime::next_checkpoint_number(const std::optional<std::string>& previous) {
  const std::uint64_t number = checkpoint_counter_.fetch_add(1);
  const std::optional<std::uint64_t> before = previous ? number_of(*previous) : std::nullopt;
  return before && *before >= number ? *before + 1 : number;
}

GraphRuntime::Step GraphRuntime::suspend(GraphState state, const NodeId& node,
                                         std::string reason) {
  state.status = GraphStatus::kSuspended;
  state.updated_at = now_string();
  Step saved = persist_checkpoint(std::move(state));
  if (saved) emit(RunSuspended{saved->run_id, node, std::move(reason), now_string()});
  return saved;
}

}  // namespace quennal::runtime
