// The structural validator: identifiers unique, edges between declared
// nodes, conditional edges named, the entry node declared. Reports every
// finding, in check order; an empty list means the graph is sound.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "graph-model/definition.h"
#include "graph-model/error.h"

namespace quennal::graph {

// What the validator looks at in a definition, its identifiers borrowed.
struct GraphOutline {
  struct Edge {
    std::string_view id;
    std::string_view from;
    std::string_view to;
    EdgeType type = EdgeType::kDefault;
    bool names_condition = false;  // a condition is present and not blank
  };

  std::vector<std::string_view> node_ids;
  std::vector<Edge> edges;
  std::string_view entry_node_id;
  // Owns the identifiers that are not borrowed from elsewhere (those read
  // with escapes); a deque, so they stay put as it grows.
  std::deque<std::string> owned;
};

// The outline of definition, borrowing from it.
GraphOutline outline_of(const GraphDefinition& definition);

// Whether condition names one: it is not empty or all white space.
bool names_condition(std::string_view condition);

std::vector<ValidationError> validate_graph(const GraphOutline& outline);
std::vector<ValidationError> validate_graph(const GraphDefinition& definition);

}  // namespace quennal::graph
