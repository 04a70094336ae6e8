#include "graph-runtime/channels.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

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
// array, any other value alone) followed by what it adds. A list that no one
// else holds grows in place; a shared one (a handler's input or a checkpoint
// may hold it) is copied first, each element a shared handle, and left as it
// was.
json::Value append(json::Value* old, json::Value added) {
  json::Array tail = appended(std::move(added));
  if (old == nullptr || old->is_null()) return tail;
  if (!old->is_array()) {
    tail.insert(tail.begin(), std::move(*old));
    return tail;
  }
  json::Array& list = old->as_array();
  list.insert(list.end(), std::make_move_iterator(tail.begin()),
              std::make_move_iterator(tail.end()));
  return std::move(*old);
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

// What channel name holds once given is merged into old (absent: nullptr).
json::Value merged(const ChannelDefinitions& definitions, const Reducers& bound,
                   const std::string& name, json::Value* old, json::Value given) {
  if (auto custom = bound.find(name); custom != bound.end()) {
    return custom->second(old != nullptr ? *old : json::Value(), given);
  }
  switch (reducer_of(definitions, name)) {
    case ChannelReducer::kReplace: break;
    case ChannelReducer::kAppend: return append(old, std::move(given));
    case ChannelReducer::kMerge: return merge(old, std::move(given));
  }
  return given;
}

// The JSON kinds a declared type admits besides null; nullopt for a type
// that is not checked.
std::optional<std::vector<json::Value::Kind>> kinds_of(std::string_view type) {
  using Kind = json::Value::Kind;
  if (type == "string") return std::vector{Kind::kString};
  if (type == "integer") return std::vector{Kind::kUnsigned, Kind::kSigned};
  if (type == "number") return std::vector{Kind::kUnsigned, Kind::kSigned, Kind::kFloat};
  if (type == "boolean") return std::vector{Kind::kBool};
  if (type == "list" || type == "array") return std::vector{Kind::kArray};
  if (type == "object") return std::vector{Kind::kObject};
  return std::nullopt;
}

// The kind a channel holds once added is merged in, without merging it: an
// append always makes a list, a merge of an object an object.
json::Value::Kind merged_kind(ChannelReducer reducer, const json::Value& added) {
  switch (reducer) {
    case ChannelReducer::kAppend: return json::Value::Kind::kArray;
    case ChannelReducer::kMerge:
    case ChannelReducer::kReplace: break;
  }
  return added.kind();
}

std::string_view kind_name(json::Value::Kind kind) {
  constexpr std::string_view kNames[] = {"null",   "boolean", "integer", "integer",
                                         "number", "string",  "list",    "object"};
  return kNames[static_cast<std::size_t>(kind)];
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

void apply_update(const ChannelDefinitions& definitions, json::Object& channels, UpdateMap update,
                  const Reducers& bound) {
  for (auto& [name, value] : update) {
    json::Value* old = channels.find(name);
    value = merged(definitions, bound, name, old, std::move(value));
    if (old != nullptr) *old = std::move(value);
    else channels.set(std::move(name), std::move(value));
  }
}

void merge_update(const ChannelDefinitions& definitions, graph::GraphState& state, UpdateMap update,
                  const Reducers& bound) {
  for (const auto& [name, value] : update) {
    const json::Value* old = state.channels.find(name);
    const bool appends = !bound.contains(name) &&
                         reducer_of(definitions, name) == ChannelReducer::kAppend &&
                         old != nullptr && old->is_array();
    graph::ChannelVersion& version = state.channel_versions[name];
    version = {std::nullopt,
               appends ? (version.saved ? version.saved : version.extends) : std::nullopt};
  }
  apply_update(definitions, state.channels, std::move(update), bound);
}

std::optional<std::string> type_mismatch(const ChannelDefinitions& definitions,
                                         const UpdateMap& update, const Reducers& bound) {
  for (const auto& [name, value] : update) {
    auto definition = definitions.find(name);
    if (definition == definitions.end() || bound.contains(name)) continue;
    const auto kinds = kinds_of(definition->second.type);
    const json::Value::Kind kind = merged_kind(definition->second.reducer, value);
    const bool fits = !kinds || kind == json::Value::Kind::kNull ||
                      std::ranges::find(*kinds, kind) != kinds->end();
    if (fits) continue;
    return "channel '" + name + "' expects " + definition->second.type + ", got " +
           std::string(kind_name(kind));
  }
  return std::nullopt;
}

}  // namespace quennal::runtime
