// How a run's channels are first filled and how node updates merge into
// them. Only the graph's channel definitions are read; a channel an update
// names but the graph does not declare behaves as "replace" without default.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "graph-model/definition.h"
#include "graph-runtime/interfaces.h"

namespace quennal::runtime {

using ChannelDefinitions = std::map<std::string, graph::ChannelDefinition>;

// Every declared channel takes the input's value (null included), else its
// default, else null; every other input entry is kept as given.
json::Object build_initial_channels(const ChannelDefinitions& definitions, UpdateMap input);

// Merges each entry of update into channels through its channel's reducer.
void apply_update(const ChannelDefinitions& definitions, json::Object& channels,
                  UpdateMap update);

// Merges update into the state's channels as apply_update does, and marks
// the channels it names as changed in the state's channel versions.
void merge_update(const ChannelDefinitions& definitions, graph::GraphState& state,
                  UpdateMap update);

// The first entry of update after whose merge its channel would not hold
// the type it declares, as "channel 'n' expects integer, got string"; nullopt
// when every entry fits. The types checked are "string", "integer",
// "number", "boolean", "list" (or "array") and "object"; null fits each, and
// a channel of any other type, or none declared, takes any value.
std::optional<std::string> type_mismatch(const ChannelDefinitions& definitions,
                                         const UpdateMap& update);

}  // namespace quennal::runtime
