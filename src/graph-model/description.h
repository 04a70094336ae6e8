// Graphs described as plain text for a terminal: what a Graph shows as its
// repr. Identifiers and labels are quoted with their control characters
// escaped, so no text from a definition can move the cursor or recolour it.
#pragma once

#include <string>
#include <string_view>

#include "graph-model/definition.h"

namespace quennal::graph {

// One header line, then a line per node (up to a bound) with its type, its
// label and where it leads.
std::string describe_graph(const GraphDefinition& definition);

// The text in single quotes, with backslashes, quotes and control characters
// (C0, DEL and C1) escaped as in Python's repr.
std::string terminal_quoted(std::string_view text);

}  // namespace quennal::graph
