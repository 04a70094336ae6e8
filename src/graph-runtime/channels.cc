#include "graph-runtime/channels.h"

#include <utility>

namespace quennal::runtime {
namespace {

using graph::ChannelReducer;

ChannelReducer reducer_of(const ChannelDefinitions& definitions, const std::string& name) {
  auto found = definitions.find(name);
  return found == definitions.end() ? ChannelReducer::kReplace : found->second.reducer;
}

// The elements an append adds: those of an array, any other value alone.
json::Array appended(json::Value added) {
  if (json::Array* elements = added.if_array()) return std::move(*elements);
  json::Array one;
  one.push_back(std::move(added));
  return one;
}

// The list an append extends (nothing for absent or null, the elements of an
// array, any other value alone) followed by what it adds, built in one pass:
// the old list is shared with the checkpoints that hold it, so its elements
// are copied (each a shared handle), never moved out of it.
json::Value append(const json::Value* old, json::Value added) {
  json::Array tail = appended(std::move(added));
  const bool empty = old == nullptr || old->is_null();
  const json::Array* base = empty ? nullptr : old->if_array();
  json::Array result;
  result.reserve((base != nullptr ? base->size() : empty ? 0 : 1) + tail.size());
  if (base != nullptr) result.insert(result.end(), base->begin(), base->end());
  else if (!empty) result.push_back(*old);
  result.insert(result.end(), std::make_move_iterator(tail.begin()),
                std::make_move_iterator(tail.end()));
  return result;
}

// Shallow: each key of added replaces the base's value wholesale. A base that
// is not an object is dropped.
json::Value merge(json::Value* old, json::Value added) {
  json::Object* added_members = added.if_object();
  if (added_members == nullptr) return added;
  json::Object* old_members = old == nullptr ? nullptr : old->if_object();
  json::Object result = old_members == nullptr ? json::Object{} : std::move(*old_members);
  for (auto& [key, value] : *added_members) result.set(std::move(key), std::move(value));
  return result;
}

}  // namespace

json::Object build_initial_channels(const ChannelDefinitions& definitions, UpdateMap input) {
  json::Object channels;
  for (const auto& [name, definition] : definitions) {
    if (json::Value* given = input.find(name)) {
      channels.set(name, std::move(*given));
    } else {
      channels.set(name, definition.default_value.value_or(json::Value()));
    }
  }
  for (auto& [name, value] : input) {
    if (!definitions.contains(name)) channels.set(name, std::move(value));
  }
  return channels;
}

void apply_update(const ChannelDefinitions& definitions, json::Object& channels,
                  UpdateMap update) {
  for (auto& [name, value] : update) {
    json::Value* old = channels.find(name);
    switch (reducer_of(definitions, name)) {
      case ChannelReducer::kReplace:
        break;
      case ChannelReducer::kAppend:
        value = append(old, std::move(value));
        break;
      case ChannelReducer::kMerge:
        value = merge(old, std::move(value));
        break;
    }
    if (old != nullptr) *old = std::move(value);
    else channels.set(std::move(name), std::move(value));
  }
}

void merge_update(const ChannelDefinitions& definitions, graph::GraphState& state,
                  UpdateMap update) {
  for (const auto& [name, value] : update) {
    const json::Value* old = state.channels.find(name);
    const bool appends = reducer_of(definitions, name) == ChannelReducer::kAppend &&
                         old != nullptr && old->is_array();
    graph::ChannelVersion& version = state.channel_versions[name];
    version = {std::nullopt, appends ? (version.saved ? version.saved : version.extends)
                                     : std::nullopt};
  }
  apply_update(definitions, state.channels, std::move(update));
}

}  // namespace quennal::runtime
