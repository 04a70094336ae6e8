// Reading and writing graph definitions as JSON.
//
// Reading is strict: unknown keys are skipped at every level, a known key
// given twice or a missing required key fails the read, null means absent.
// Writing is compact, fields in declared order, absent optionals left out.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "graph-model/definition.h"
#include "json/parser.h"

namespace quennal::graph {

std::expected<GraphDefinition, json::Error> read_graph_definition(std::string_view text);
std::string write_graph_definition(const GraphDefinition& definition);

// A GraphStatus from its JSON string value ("running", ...).
std::expected<GraphStatus, json::Error> read_graph_status(json::Parser& parser);

}  // namespace quennal::graph
