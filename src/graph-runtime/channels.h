// How a run's channels are first filled and how node updates merge into
// them. Only the graph's channel definitions are read; a channel an update
// names but the graph does not declare behaves as "replace" without default.
#pragma once

#include <map>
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

}  // namespace quennal::runtime
