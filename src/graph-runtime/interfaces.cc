#include "graph-runtime/interfaces.h"

#include <algorithm>
#include <utility>

#include "base/internal_fault.h"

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
    const PoisonableMutex::Guard guard(subscribers_mutex_);
    for (const EventSubscriber& subscriber : subscribers_) (*subscriber)(event);
  }
  if (const auto* activity = std::get_if<NodeActivity>(&event); activity && activity->transient) {
    return;
  }
  const PoisonableMutex::Guard guard(events_mutex_);
  events_.push_back(std::move(event));
}

void InMemoryEventBus::subscribe(EventSubscriber subscriber) {
  const PoisonableMutex::Guard guard(subscribers_mutex_);
  subscribers_.push_back(std::move(subscriber));
}

std::vector<RunEvent> InMemoryEventBus::events() const {
  const PoisonableMutex::Guard guard(events_mutex_);
  return {events_.begin(), events_.end()};
}

StoreError StoreError::conflict(const RunId& thread) {
  return {Kind::kConflict, "checkpoint conflict on thread '" + thread.str() +
                               "': another writer continued it from the same checkpoint"};
}

StoreError StoreError::busy(const RunId& thread) {
  return {Kind::kBusy, "thread '" + thread.str() + "' is being run by another worker"};
}

// Gives the thread back when dropped.
class InMemoryCheckpointer::Lease final : public ThreadLease {
 public:
  Lease(InMemoryCheckpointer& store, RunId thread) : store_(store), thread_(std::move(thread)) {}
  ~Lease() override {
    try {
      const PoisonableMutex::Guard guard(store_.mutex_);
      store_.leased_.erase(thread_);
    } catch (const InternalFault&) {
      // a poisoned store has nothing left to give back
    }
  }

 private:
  InMemoryCheckpointer& store_;
  RunId thread_;
};

InMemoryCheckpointer::InMemoryCheckpointer(std::size_t thread_limit)
    : thread_limit_(std::max<std::size_t>(thread_limit, 1)) {}

std::expected<std::unique_ptr<ThreadLease>, StoreError> InMemoryCheckpointer::lease(
    const RunId& thread) {
  const PoisonableMutex::Guard guard(mutex_);
  if (!leased_.insert(thread).second) return std::unexpected(StoreError::busy(thread));
  return std::make_unique<Lease>(*this, thread);
}

std::expected<void, StoreError> InMemoryCheckpointer::erase(const RunId& thread) {
  const PoisonableMutex::Guard guard(mutex_);
  if (leased_.contains(thread)) return std::unexpected(StoreError::busy(thread));
  if (auto found = threads_.find(thread); found != threads_.end()) forget(found);
  return {};
}

std::expected<void, StoreError> InMemoryCheckpointer::save(
    Checkpoint checkpoint, const std::optional<std::string>& latest) {
  const PoisonableMutex::Guard guard(mutex_);
  auto [found, added] = threads_.try_emplace(checkpoint.run_id);
  Thread& thread = found->second;
  const std::optional<std::string> newest =
      thread.checkpoints.empty() ? std::nullopt : std::optional(thread.checkpoints.back().id);
  if (newest != latest) {
    if (added) threads_.erase(found);
    return std::unexpected(StoreError::conflict(checkpoint.run_id));
  }
  const bool completed = checkpoint.state.status == graph::GraphStatus::kCompleted;
  if (added) {
    thread.place = open_.insert(open_.end(), checkpoint.run_id);
  }
  std::list<RunId>& from = thread.completed ? completed_ : open_;
  std::list<RunId>& to = completed ? completed_ : open_;
  to.splice(to.end(), from, thread.place);
  thread.completed = completed;
  thread.checkpoints.push_back(std::move(checkpoint));
  if (added && threads_.size() > thread_limit_) drop_one_beyond_limit(found->first);
  return {};
}

// Drops the least recently saved thread that nobody holds, completed ones
// first, but never keep (the thread just started).
void InMemoryCheckpointer::drop_one_beyond_limit(const RunId& keep) {
  for (std::list<RunId>* order : {&completed_, &open_}) {
    for (auto id = order->begin(); id != order->end(); ++id) {
      if (*id == keep || leased_.contains(*id)) continue;
      forget(threads_.find(*id));
      return;
    }
  }
}

void InMemoryCheckpointer::forget(std::unordered_map<RunId, Thread>::iterator thread) {
  (thread->second.completed ? completed_ : open_).erase(thread->second.place);
  threads_.erase(thread);
}

CheckpointSummary summary_of(const Checkpoint& checkpoint) {
  const GraphState& state = checkpoint.state;
  return {checkpoint.id,        state.step,        state.status,      state.current_node,
          checkpoint.created_at, checkpoint.parent, checkpoint.writers};
}

std::expected<std::vector<CheckpointSummary>, StoreError> InMemoryCheckpointer::history(
    const RunId& thread) const {
  const PoisonableMutex::Guard guard(mutex_);
  std::vector<CheckpointSummary> summaries;
  auto found = threads_.find(thread);
  if (found == threads_.end()) return summaries;
  for (const Checkpoint& checkpoint : found->second.checkpoints) {
    summaries.push_back(summary_of(checkpoint));
  }
  return summaries;
}

std::expected<std::optional<Checkpoint>, StoreError> InMemoryCheckpointer::latest(
    const RunId& thread) const {
  const PoisonableMutex::Guard guard(mutex_);
  auto found = threads_.find(thread);
  if (found == threads_.end() || found->second.checkpoints.empty()) return std::nullopt;
  return found->second.checkpoints.back();
}

std::expected<std::optional<Checkpoint>, StoreError> InMemoryCheckpointer::find(
    const RunId& thread, std::string_view checkpoint_id) const {
  const PoisonableMutex::Guard guard(mutex_);
  auto found = threads_.find(thread);
  if (found == threads_.end()) return std::nullopt;
  for (const Checkpoint& checkpoint : found->second.checkpoints) {
    if (checkpoint.id == checkpoint_id) return checkpoint;
  }
  return std::nullopt;
}

std::vector<Checkpoint> InMemoryCheckpointer::checkpoints(const RunId& thread) const {
  const PoisonableMutex::Guard guard(mutex_);
  auto found = threads_.find(thread);
  if (found == threads_.end()) return {};
  return {found->second.checkpoints.begin(), found->second.checkpoints.end()};
}

}  // namespace quennal::runtime
