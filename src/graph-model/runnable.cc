/*
 * Checks a graph definition, and the names a caller bound parts of it under, for what the runtime
 * needs beyond structural validation: finite channel defaults, fan-outs naming declared nodes,
 * bindings that match declared nodes, conditions and channels. Each check walks the definition or
 * the bound names once and returns one sentence per finding, empty when nothing is wrong. The
 * bound-name checks rely on BoundNames being sorted ascending.
 */
#include "graph-model/runnable.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "base/excerpt.h"

namespace quennal::graph {
namespace {

// Recurses through array elements and object member values; only a float can be non-finite, so
// strings, integers, booleans and null fall to false.
bool holds_non_finite(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kFloat: return !std::isfinite(*value.as_f64());
    case json::Value::Kind::kArray: return std::ranges::any_of(value.as_array(), holds_non_finite);
    case json::Value::Kind::kObject:
      return std::ranges::any_of(
          value.as_object(), [](const auto& member) { return holds_non_finite(member.second); });
    default: return false;
  }
}

}  // namespace

std::vector<std::string> non_finite_defaults(const GraphDefinition& definition) {
  std::vector<std::string> found;
  for (const auto& [name, channel] : definition.channels) {
    // A channel with no default is skipped.
    if (!channel.default_value || !holds_non_finite(*channel.default_value)) continue;
    found.push_back("Channel " + quoted(name) +
                    " has a default holding a non-finite number (inf or nan), which no "
                    "checkpoint store keeps.");
  }
  return found;
}

std::vector<std::string> undeclared_fan_out_nodes(const GraphDefinition& definition) {
  std::set<std::string_view> declared;
  // The set borrows the ids' text from definition, so it is only valid while definition lives.
  for (const NodeDefinition& node : definition.nodes) declared.insert(node.id.str());
  std::vector<std::string> found;
  for (const NodeDefinition& node : definition.nodes) {
    if (!node.fan_out) continue;
    std::vector<const NodeId*> named;
    // Branches go in first, then the join, so one fan-out's findings list its branches in order
    // and then its join; an undeclared id named twice yields two findings.
    for (const NodeId& branch : node.fan_out->parallel_to) named.push_back(&branch);
    named.push_back(&node.fan_out->join_at);
    for (const NodeId* id : named) {
      if (declared.contains(id->str())) continue;
      found.push_back("Fan-out of node " + quoted(node.id.str()) + " names undeclared node " +
                      quoted(id->str()) + ".");
    }
  }
  return found;
}

std::vector<std::string> undeclared_bound_nodes(const GraphDefinition& definition,
                                                const BoundNames& nodes) {
  std::set<std::string_view> declared;
  for (const NodeDefinition& node : definition.nodes) declared.insert(node.id.str());
  std::vector<std::string> found;
  // Findings follow the order of nodes, which is name order because BoundNames is ascending.
  for (const std::string_view id : nodes) {
    if (declared.contains(id)) continue;
    found.push_back("Node " + quoted(id) + " is bound but not declared in the graph.");
  }
  return found;
}

bool needs_binding(const NodeDefinition& node) { return node.type != NodeType::kHumanGate; }

std::string unbound_node(const NodeDefinition& node) {
  return "Node " + quoted(node.id.str()) + " (type \"" + std::string(name_of(node.type)) +
         "\") has no binding.";
}

std::vector<std::string> undefined_conditions(const GraphDefinition& definition,
                                              const BoundNames& conditions) {
  std::vector<std::string> found;
  for (const EdgeDefinition& edge : definition.edges) {
    // binary_search is correct only because conditions is sorted ascending. Edges with no
    // condition or an empty one are skipped; a blank but non-empty condition is still looked up.
    if (edge.type != EdgeType::kConditional || !edge.condition || edge.condition->empty() ||
        std::ranges::binary_search(conditions, std::string_view(*edge.condition))) {
      continue;
    }
    found.push_back("Edge " + quoted(edge.id.str()) + " names condition " +
                    quoted(*edge.condition) + ", which has no definition.");
  }
  return found;
}

std::vector<std::string> undeclared_reducer_channels(const GraphDefinition& definition,
                                                     const BoundNames& channels) {
  std::vector<std::string> found;
  for (const std::string_view channel : channels) {
    if (definition.channels.contains(std::string(channel))) continue;
    found.push_back("Reducer " + quoted(channel) +
                    " is bound to a channel the graph does not declare.");
  }
  return found;
}

}  // namespace quennal::graph
