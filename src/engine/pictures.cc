/*
 * Renders a graph definition as a picture. The text overload parses the JSON and passes the parsed
 * definition to the definition overload. That overload runs the validator only when asked, and the
 * drawing call shows whatever findings it gets.
 */
#include "engine/pictures.h"

#include <vector>

#include "graph-model/json_form.h"
#include "graph-model/validator.h"

namespace quennal::engine {

Outcome render_graph(std::string_view definition_json, graph::PictureFormat format,
                     bool with_findings) {
  auto definition = graph::read_graph_definition(definition_json);
  // A parse failure is reported as kInvalidGraph with the reader's message appended, and nothing
  // is drawn.
  if (!definition) {
    return std::unexpected(
        Error{ErrorKind::kInvalidGraph, "invalid graph JSON: " + definition.error().message()});
  }
  return render_graph(*definition, format, with_findings);
}

std::string render_graph(const graph::GraphDefinition& definition, graph::PictureFormat format,
                         bool with_findings) {
  // Without findings the validator is never called, and the drawing gets an empty list.
  const std::vector<graph::ValidationError> findings =
      with_findings ? graph::validate_graph(definition) : std::vector<graph::ValidationError>{};
  return graph::draw_graph(definition, format, findings);
}

}  // namespace quennal::engine
