// What a graph must hold beyond the structural validator's checks before it
// runs as a user's graph: the runtime reads fan-outs and channel defaults,
// which the validator leaves alone, and every part that does work must be
// bound to it under the name the graph gives. Each finding is a sentence
// naming what it found, in definition order unless said otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graph-model/definition.h"

namespace quennal::graph {

// Channels whose default holds a non-finite number (inf or nan), which no
// checkpoint store keeps.
std::vector<std::string> non_finite_defaults(const GraphDefinition& definition);

// Each branch or join of a fan-out that names a node the graph does not
// declare.
std::vector<std::string> undeclared_fan_out_nodes(const GraphDefinition& definition);

// The names a caller bound parts of a graph under, in ascending order.
using BoundNames = std::vector<std::string_view>;

// Each bound node id that the graph does not declare, in name order.
std::vector<std::string> undeclared_bound_nodes(const GraphDefinition& definition,
                                                const BoundNames& nodes);

// Whether the node does work that must be bound to it: all but human gates.
bool needs_binding(const NodeDefinition& node);
// The finding for a node that needs a binding and has none.
std::string unbound_node(const NodeDefinition& node);

// Each conditional edge naming a condition that has no definition.
std::vector<std::string> undefined_conditions(const GraphDefinition& definition,
                                              const BoundNames& conditions);

// Each channel given a reducer of its own that the graph does not declare,
// in name order.
std::vector<std::string> undeclared_reducer_channels(const GraphDefinition& definition,
                                                     const BoundNames& channels);

}  // namespace quennal::graph
