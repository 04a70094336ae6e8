// What a graph must hold beyond the structural validator's checks before it
// runs as a user's graph: the runtime reads fan-outs and channel defaults,
// which the validator leaves alone. Each finding is a sentence naming what
// it found, in definition order.
#pragma once

#include <string>
#include <vector>

#include "graph-model/definition.h"

namespace quennal::graph {

// Channels whose default holds a non-finite number (inf or nan), which no
// checkpoint store keeps.
std::vector<std::string> non_finite_defaults(const GraphDefinition& definition);

// Each branch or join of a fan-out that names a node the graph does not
// declare.
std::vector<std::string> undeclared_fan_out_nodes(const GraphDefinition& definition);

}  // namespace quennal::graph
