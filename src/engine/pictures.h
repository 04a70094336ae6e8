// The entry operation behind render_graph: a graph definition's JSON text in,
// its picture out.
#pragma once

#include <string>
#include <string_view>

#include "engine/core.h"
#include "graph-model/picture.h"

namespace quennal::engine {

// The picture in the format, the validator's findings drawn on it when asked;
// unreadable JSON is "invalid graph JSON: {reader error}".
Outcome render_graph(std::string_view definition_json, graph::PictureFormat format,
                     bool with_findings);
std::string render_graph(const graph::GraphDefinition& definition, graph::PictureFormat format,
                         bool with_findings);

}  // namespace quennal::engine
