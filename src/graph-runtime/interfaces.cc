#include "graph-runtime/interfaces.h"

#include <utility>

namespace quennal::runtime {

NodeHandler sync_handler(std::function<UpdateMap(const GraphState&)> function) {
  return std::make_shared<const std::function<NodeOutput(GraphState)>>(
      [function = std::move(function)](GraphState state) {
        return NodeOutput::from_update(function(state));
      });
}

void InMemoryNodeRegistry::register_handler(NodeId id, NodeHandler handler) {
  handlers_.insert_or_assign(std::move(id), std::move(handler));
}

NodeHandler InMemoryNodeRegistry::resolve(const NodeId& id) const {
  auto found = handlers_.find(id);
  return found == handlers_.end() ? nullptr : found->second;
}

void InMemoryConditionRegistry::add(std::string name, EdgeCondition condition) {
  conditions_.insert_or_assign(std::move(name), std::move(condition));
}

EdgeCondition InMemoryConditionRegistry::find(std::string_view name) const {
  auto found = conditions_.find(name);
  return found == conditions_.end() ? nullptr : found->second;
}

void InMemoryEventBus::emit(RunEvent event) {
  {
    auto guard = subscribers_mutex_.lock();
    for (const EventSubscriber& subscriber : subscribers_) (*subscriber)(event);
  }
  auto guard = events_mutex_.lock();
  events_.push_back(std::move(event));
}

void InMemoryEventBus::subscribe(EventSubscriber subscriber) {
  auto guard = subscribers_mutex_.lock();
  subscribers_.push_back(std::move(subscriber));
}

std::vector<RunEvent> InMemoryEventBus::events() const {
  auto guard = events_mutex_.lock();
  return {events_.begin(), events_.end()};
}

StoreError StoreError::conflict(const RunId& thread) {
  return {Kind::kConflict, "checkpoint conflict on thread '" + thread.str() +
                               "': another writer continued it from the same checkpoint"};
}

std::expected<void, StoreError> InMemoryCheckpointer::save(
    Checkpoint checkpoint, const std::optional<std::string>& latest) {
  auto guard = mutex_.lock();
  std::deque<Checkpoint>& thread = checkpoints_[checkpoint.run_id];
  const std::optional<std::string> newest =
      thread.empty() ? std::nullopt : std::optional(thread.back().id);
  if (newest != latest) return std::unexpected(StoreError::conflict(checkpoint.run_id));
  thread.push_back(std::move(checkpoint));
  return {};
}

std::expected<std::vector<CheckpointSummary>, StoreError> InMemoryCheckpointer::history(
    const RunId& thread) const {
  auto guard = mutex_.lock();
  std::vector<CheckpointSummary> summaries;
  auto found = checkpoints_.find(thread);
  if (found == checkpoints_.end()) return summaries;
  for (const Checkpoint& checkpoint : found->second) {
    const GraphState& state = checkpoint.state;
    summaries.push_back({checkpoint.id, state.step, state.status, state.current_node,
                         checkpoint.created_at});
  }
  return summaries;
}

std::expected<std::optional<Checkpoint>, StoreError> InMemoryCheckpointer::latest(
    const RunId& thread) const {
  auto guard = mutex_.lock();
  auto found = checkpoints_.find(thread);
  if (found == checkpoints_.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

std::expected<std::optional<Checkpoint>, StoreError> InMemoryCheckpointer::find(
    const RunId& thread, std::string_view checkpoint_id) const {
  auto guard = mutex_.lock();
  auto found = checkpoints_.find(thread);
  if (found == checkpoints_.end()) return std::nullopt;
  for (const Checkpoint& checkpoint : found->second) {
    if (checkpoint.id == checkpoint_id) return checkpoint;
  }
  return std::nullopt;
}

std::vector<Checkpoint> InMemoryCheckpointer::checkpoints(const RunId& thread) const {
  auto guard = mutex_.lock();
  auto found = checkpoints_.find(thread);
  if (found == checkpoints_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

}  // namespace quennal::runtime
