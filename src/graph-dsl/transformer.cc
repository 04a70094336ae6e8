/*
 * Converts a syntax tree into a graph definition by moving its strings into typed ids and fields.
 * Channels go into a map keyed by name, while nodes and edges keep their list order. The helpers
 * take tree elements by reference so that they can move out of them, which leaves the tree's
 * strings moved-from.
 */
#include "graph-dsl/transformer.h"

#include <utility>

namespace quennal::dsl {

namespace {

graph::NodeDefinition transform_node(NodeAst& node) {
  graph::NodeDefinition definition{
      .id = graph::NodeId(std::move(node.id)), .type = node.type, .label = std::move(node.label)};
  if (node.graph_ref) definition.subgraph_id = graph::GraphId(std::move(node.graph_ref->name));
  return definition;
}

graph::EdgeDefinition transform_edge(EdgeAst& edge) {
  graph::EdgeDefinition definition{.id = graph::EdgeId(std::move(edge.id)),
                                   .from = graph::NodeId(std::move(edge.from)),
                                   .to = graph::NodeId(std::move(edge.to)),
                                   .type = edge.type};
  // An edge's condition keeps only its name; the condition's location is not carried over.
  if (edge.condition) definition.condition = std::move(edge.condition->name);
  return definition;
}

}  // namespace

graph::GraphDefinition transform_graph(GraphAst graph) {
  graph::GraphDefinition definition{
      .id = graph::GraphId(std::move(graph.id)),
      .version = std::move(graph.version),
      .name = std::move(graph.name),
      .recursion_limit = graph.recursion_limit,
      .entry_node_id = graph::NodeId(std::move(graph.entry_node_id)),
  };
  for (ChannelAst& channel : graph.channels) {
    // Because insert_or_assign is used, a channel name declared twice keeps the later
    // declaration's type, reducer and default.
    definition.channels.insert_or_assign(
        std::move(channel.name), graph::ChannelDefinition{std::move(channel.type), channel.reducer,
                                                          std::move(channel.default_value)});
  }
  // Reserving first avoids regrowth; each element is transformed in place and appended in the
  // tree's order.
  definition.nodes.reserve(graph.nodes.size());
  for (NodeAst& node : graph.nodes) definition.nodes.push_back(transform_node(node));
  definition.edges.reserve(graph.edges.size());
  for (EdgeAst& edge : graph.edges) definition.edges.push_back(transform_edge(edge));
  return definition;
}

}  // namespace quennal::dsl
