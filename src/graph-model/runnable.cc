#include "graph-model/runnable.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace quennal::graph {
namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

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
    if (!channel.default_value || !holds_non_finite(*channel.default_value)) continue;
    found.push_back("Channel " + quoted(name) +
                    " has a default holding a non-finite number (inf or nan), which no "
                    "checkpoint store keeps.");
  }
  return found;
}

std::vector<std::string> undeclared_fan_out_nodes(const GraphDefinition& definition) {
  std::set<std::string_view> declared;
  for (const NodeDefinition& node : definition.nodes) declared.insert(node.id.str());
  std::vector<std::string> found;
  for (const NodeDefinition& node : definition.nodes) {
    if (!node.fan_out) continue;
    std::vector<const NodeId*> named;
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

}  // namespace quennal::graph
