// The DSL's own checks on a syntax tree: the entry node and edge endpoints
// exist, conditions that are present are not blank, subgraph nodes carry a
// valid reference; a cycle without a recursion limit is a warning.
#pragma once

#include <string>
#include <vector>

#include "graph-dsl/ast.h"

namespace quennal::dsl {

enum class Severity { kError, kWarning };

struct Diagnostic {
  std::string message;
  Loc location;
  Severity severity = Severity::kError;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Every finding, errors and warnings together, in check order.
std::vector<Diagnostic> validate_graph_ast(const GraphAst& graph);

// Whether a directed cycle is reachable from a declared node. Iterative, so
// chains as long as the node list are fine.
bool has_cycle(const GraphAst& graph);

}  // namespace quennal::dsl
