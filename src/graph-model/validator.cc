#include "graph-model/validator.h"

#include <string_view>
#include <unordered_set>

#include "text/unicode.h"

namespace quennal::graph {

namespace {

ValidationError finding(ValidationErrorCode code, std::string message, const std::string& subject) {
  return ValidationError{code, std::move(message), {subject}};
}

std::string quoted(std::string_view id) { return "'" + std::string(id) + "'"; }

bool names_a_condition(const EdgeDefinition& edge) {
  return edge.condition && !text::trim_white_space(*edge.condition).empty();
}

}  // namespace

std::vector<ValidationError> validate_graph(const GraphDefinition& definition) {
  std::vector<ValidationError> errors;
  std::unordered_set<std::string_view> node_ids;
  node_ids.reserve(definition.nodes.size());
  for (const NodeDefinition& node : definition.nodes) {
    if (!node_ids.insert(node.id.str()).second) {
      errors.push_back(finding(ValidationErrorCode::kDuplicateNodeId,
                               "Duplicate node id " + quoted(node.id.str()) + ".", node.id.str()));
    }
  }

  std::unordered_set<std::string_view> edge_ids;
  edge_ids.reserve(definition.edges.size());
  for (const EdgeDefinition& edge : definition.edges) {
    const std::string& id = edge.id.str();
    if (!edge_ids.insert(id).second) {
      errors.push_back(finding(ValidationErrorCode::kDuplicateEdgeId,
                               "Duplicate edge id " + quoted(id) + ".", id));
    }
    for (const NodeId* end : {&edge.from, &edge.to}) {
      if (!node_ids.contains(end->str())) {
        errors.push_back(finding(ValidationErrorCode::kInvalidEdgeReference,
                                 "Edge " + quoted(id) + " references unknown node " +
                                     quoted(end->str()) + ".",
                                 id));
      }
    }
    if (edge.type == EdgeType::kConditional && !names_a_condition(edge)) {
      errors.push_back(finding(ValidationErrorCode::kInvalidConditionFormat,
                               "Conditional edge " + quoted(id) +
                                   " requires a non-empty named condition.",
                               id));
    }
  }

  const std::string& entry = definition.entry_node_id.str();
  if (!node_ids.contains(entry)) {
    errors.push_back(finding(ValidationErrorCode::kMissingEntryNode,
                             "Entry node " + quoted(entry) + " is not declared in the graph.",
                             entry));
  }
  return errors;
}

}  // namespace quennal::graph
