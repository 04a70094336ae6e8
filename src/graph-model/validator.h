// The structural validator: identifiers unique, edges between declared
// nodes, conditional edges named, the entry node declared. Reports every
// finding, in check order; an empty list means the graph is sound.
#pragma once

#include <vector>

#include "graph-model/error.h"
#include "graph-model/definition.h"

namespace quennal::graph {

std::vector<ValidationError> validate_graph(const GraphDefinition& definition);

}  // namespace quennal::graph
