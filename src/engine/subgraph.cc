/*
 * Passes channel values between a parent graph and a graph run as one of its nodes. pairs_of
 * decides which names cross and what each is renamed to. subgraph_input copies parent values under
 * child names. subgraph_output turns the child's final channels into a parent update: it drops
 * values left as given and, for parent channels that append, sends only the appended tail.
 */
#include "engine/subgraph.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quennal::engine {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // from, to

// The mapping's pairs, else each name of from that to declares, under its
// own name.
Pairs pairs_of(const std::optional<graph::StringMap>& mapping, const json::Object& from,
               const graph::GraphDefinition& to) {
  // Each pair is (name read from, name written to).
  Pairs pairs;
  // An explicit mapping is used whole, even pairs naming channels that hold no value; the callers
  // then skip those.
  if (mapping) {
    for (const auto& [source, target] : *mapping) pairs.emplace_back(source, target);
    return pairs;
  }
  // Without a mapping, only names present in from that to declares cross, and they keep their
  // names.
  for (const auto& [name, value] : from) {
    if (to.channels.contains(name)) pairs.emplace_back(name, name);
  }
  return pairs;
}

// True only when the channel is declared with the append reducer and no bound reducer replaces it.
bool appends(const graph::GraphDefinition& graph, const runtime::Reducers& bound,
             const std::string& channel) {
  auto definition = graph.channels.find(channel);
  return definition != graph.channels.end() && !bound.contains(channel) &&
         definition->second.reducer == graph::ChannelReducer::kAppend;
}

// The elements of now past those of before, when now begins with all of
// before; nullopt otherwise.
std::optional<json::Array> added_to(const json::Value* before, const json::Value& now) {
  const json::Array* old = before != nullptr ? before->if_array() : nullptr;
  const json::Array* grown = now.if_array();
  // Example: before [a,b] and now [a,b,c] gives [c]. Before [a,b] and now [a,x,c] gives nullopt
  // because the prefix differs, as does a now shorter than before or a value that is not an array.
  if (old == nullptr || grown == nullptr || grown->size() < old->size() ||
      !std::equal(old->begin(), old->end(), grown->begin())) {
    return std::nullopt;
  }
  return json::Array(grown->begin() + static_cast<std::ptrdiff_t>(old->size()), grown->end());
}

}  // namespace

json::Object subgraph_input(const graph::NodeDefinition& node, const graph::GraphDefinition& child,
                            const json::Object& parent_channels) {
  json::Object input;
  for (const auto& [from, to] : pairs_of(node.input_mapping, parent_channels, child)) {
    // A source channel the parent does not hold is skipped, so the child gets no key for it.
    if (const json::Value* value = parent_channels.find(from)) input.set(to, *value);
  }
  return input;
}

runtime::UpdateMap subgraph_output(const graph::NodeDefinition& node,
                                   const graph::GraphDefinition& parent,
                                   const runtime::Reducers& parent_reducers,
                                   const json::Object& given, const json::Object& final_channels) {
  runtime::UpdateMap update;
  for (const auto& [from, to] : pairs_of(node.output_mapping, final_channels, parent)) {
    const json::Value* value = final_channels.find(from);
    // A mapped child channel with no final value produces no update.
    if (value == nullptr) continue;
    const json::Value* before = given.find(from);
    // A value equal to what the child was given produces no write to the parent channel.
    if (before != nullptr && *before == *value) continue;
    std::optional<json::Array> added;
    // When the child replaced the list instead of extending it, added stays empty and the whole
    // value is sent.
    if (appends(parent, parent_reducers, to)) added = added_to(before, *value);
    // Example: given [m1] and final [m1,m2], into a parent channel that appends, gives the update
    // [m2]; for any other parent channel the update is [m1,m2].
    update.set(to, added ? json::Value(std::move(*added)) : *value);
  }
  return update;
}

}  // namespace quennal::engine
