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
#include "graph-model/validator.h"
#include "json/parser.h"

namespace quennal::graph {

std::expected<GraphDefinition, json::Error> read_graph_definition(std::string_view text);
std::string write_graph_definition(const GraphDefinition& definition);

// What the validator needs of the definition in text, read with the same
// checks and errors as read_graph_definition. Its identifiers borrow from
// text, which must outlive it.
std::expected<GraphOutline, json::Error> read_graph_outline(std::string_view text);

// A GraphStatus from its JSON string value ("running", ...).
std::expected<GraphStatus, json::Error> read_graph_status(json::Parser& parser);

}  // namespace quennal::graph
