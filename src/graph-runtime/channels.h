// How a run's channels are first filled and how node updates merge into
// them. Only the graph's channel definitions are read; a channel an update
// names but the graph does not declare behaves as "replace" without default.
// A caller may bind a merge of its own to a channel, in place of the reducer
// its definition declares.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "graph-model/definition.h"
#include "graph-runtime/interfaces.h"

namespace quennal::runtime {

using ChannelDefinitions = std::map<std::string, graph::ChannelDefinition>;

// A channel's bound merge: the value the channel holds (null while it holds
// none) and the value an update gives, to the value it holds after. It may
// throw; the exception ends the run, as a condition's does.
using Reducer = std::function<json::Value(const json::Value& current, const json::Value& given)>;
// Bound merges by channel name.
using Reducers = std::map<std::string, Reducer, std::less<>>;

// Every declared channel takes the input's value (null included), else its
// default, else null; every other input entry is kept as given.
json::Object build_initial_channels(const ChannelDefinitions& definitions, UpdateMap input);

// Merges each entry of update into channels through its channel's bound
// merge, else its reducer.
void apply_update(const ChannelDefinitions& definitions, json::Object& channels, UpdateMap update,
                  const Reducers& bound = {});

// Merges update into the state's channels as apply_update does, and marks
// the channels it names as changed in the state's channel versions.
void merge_update(const ChannelDefinitions& definitions, graph::GraphState& state, UpdateMap update,
                  const Reducers& bound = {});

// The first entry of update after whose merge its channel would not hold
// the type it declares, as "channel 'n' expects integer, got string"; nullopt
// when every entry fits. The types checked are "string", "integer",
// "number", "boolean", "list" (or "array") and "object"; null fits each, and
// a channel of any other type, or none declared, takes any value. A channel
// with a bound merge is not checked: what it holds is its merge's to say.
std::optional<std::string> type_mismatch(const ChannelDefinitions& definitions,
                                         const UpdateMap& update, const Reducers& bound = {});

}  // namespace quennal::runtime
