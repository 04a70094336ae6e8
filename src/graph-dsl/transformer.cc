#include "graph-dsl/transformer.h"

namespace quennal::dsl {

namespace {

graph::NodeDefinition transform_node(const NodeAst& node) {
  graph::NodeDefinition definition{.id = graph::NodeId(node.id), .type = node.type, .label = node.label};
  if (node.graph_ref) definition.subgraph_id = graph::GraphId(node.graph_ref->name);
  return definition;
}

graph::EdgeDefinition transform_edge(const EdgeAst& edge) {
  graph::EdgeDefinition definition{.id = graph::EdgeId(edge.id),
                                   .from = graph::NodeId(edge.from),
                                   .to = graph::NodeId(edge.to),
                                   .type = edge.type};
  if (edge.condition) definition.condition = edge.condition->name;
  return definition;
}

}  // namespace

graph::GraphDefinition transform_graph(const GraphAst& graph) {
  graph::GraphDefinition definition{
      .id = graph::GraphId(graph.id),
      .version = graph.version,
      .name = graph.name,
      .recursion_limit = graph.recursion_limit,
      .entry_node_id = graph::NodeId(graph.entry_node_id),
  };
  for (const ChannelAst& channel : graph.channels) {
    definition.channels.insert_or_assign(
        channel.name, graph::ChannelDefinition{channel.type, channel.reducer, channel.default_value});
  }
  definition.nodes.reserve(graph.nodes.size());
  for (const NodeAst& node : graph.nodes) definition.nodes.push_back(transform_node(node));
  definition.edges.reserve(graph.edges.size());
  for (const EdgeAst& edge : graph.edges) definition.edges.push_back(transform_edge(edge));
  return definition;
}

}  // namespace quennal::dsl
