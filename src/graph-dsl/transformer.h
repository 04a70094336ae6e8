// Turns a syntax tree into a graph definition, field by field.
#pragma once

#include "graph-dsl/ast.h"
#include "graph-model/definition.h"

namespace quennal::dsl {

// Never fails. A node with a reference gets the referenced name as its
// subgraph id, whatever its type; the version is dropped. The definition
// takes the tree's strings instead of copying them.
graph::GraphDefinition transform_graph(GraphAst graph);

}  // namespace quennal::dsl
