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

void InMemoryCheckpointer::save(Checkpoint checkpoint) {
  auto guard = mutex_.lock();
  checkpoints_[checkpoint.run_id].push_back(std::move(checkpoint));
}

std::vector<Checkpoint> InMemoryCheckpointer::checkpoints(const RunId& run_id) const {
  auto guard = mutex_.lock();
  auto found = checkpoints_.find(run_id);
  if (found == checkpoints_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

}  // namespace quennal::runtime
