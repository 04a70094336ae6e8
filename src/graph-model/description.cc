/*
 * Renders a graph definition as a short multi-line summary for a terminal. The output is a header
 * line, then one line per node up to a cap, each with the node's type, label and exits. Edges are
 * grouped by source node once up front, so that each node's line can list its outgoing edges.
 * Every user string passes through terminal_quoted, which shows control bytes as escapes.
 */
#include "graph-model/description.h"

#include <cstdio>
#include <map>
#include <vector>

namespace quennal::graph {

namespace {

constexpr std::size_t kListedNodes = 50;

std::string count_of(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Codes below 0x100 print as a two-digit hex escape and larger codes as a four-digit one; the
// eight-byte buffer holds the longer form and its terminator.
std::string escaped_code(unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, code < 0x100 ? "\\x%02x" : "\\u%04x", code);
  return text;
}

// Where a node leads: its edges in list order, then its fan-out.
std::string exits(const NodeDefinition& node, const std::vector<const EdgeDefinition*>& edges) {
  std::string text;
  for (const EdgeDefinition* edge : edges) {
    text += text.empty() ? " -> " : ", ";
    text += terminal_quoted(edge->to.str());
    if (edge->type == EdgeType::kConditional) {
      // A conditional edge without a condition shows an empty quoted name.
      text += " if " + terminal_quoted(edge->condition.value_or(""));
    }
  }
  if (node.fan_out) {
    text += "; fans out to";
    for (std::size_t i = 0; i < node.fan_out->parallel_to.size(); ++i) {
      text += (i == 0 ? " " : ", ") + terminal_quoted(node.fan_out->parallel_to[i].str());
    }
    text += " and joins at " + terminal_quoted(node.fan_out->join_at.str());
  }
  return text;
}

}  // namespace

std::string describe_graph(const GraphDefinition& definition) {
  // Edges of one source keep their list order, and only pointers to them are stored, so the
  // definition is not copied.
  std::map<std::string_view, std::vector<const EdgeDefinition*>> outgoing;
  for (const EdgeDefinition& edge : definition.edges) outgoing[edge.from.str()].push_back(&edge);
  std::string text = "Graph " + terminal_quoted(definition.id.str()) + " " +
                     terminal_quoted(definition.name) + ": " +
                     count_of(definition.nodes.size(), "node") + ", " +
                     count_of(definition.edges.size(), "edge") + ", entry " +
                     terminal_quoted(definition.entry_node_id.str());
  // A shared empty list for nodes without outgoing edges, so exits always receives a reference.
  static const std::vector<const EdgeDefinition*> kNoEdges;
  for (std::size_t i = 0; i < definition.nodes.size() && i < kListedNodes; ++i) {
    const NodeDefinition& node = definition.nodes[i];
    text += "\n  " + terminal_quoted(node.id.str()) + " " + std::string(name_of(node.type));
    // A label equal to the id would only repeat it, so it is left out.
    if (!node.label.empty() && node.label != node.id.str())
      text += " " + terminal_quoted(node.label);
    auto edges = outgoing.find(node.id.str());
    text += exits(node, edges == outgoing.end() ? kNoEdges : edges->second);
  }
  // Past the cap, one line counts the nodes not listed. Example: 53 nodes list 50, then "3 more
  // nodes".
  if (definition.nodes.size() > kListedNodes) {
    text += "\n  \xe2\x80\xa6 " + count_of(definition.nodes.size() - kListedNodes, "more node");
  }
  return text;
}

std::string terminal_quoted(std::string_view text) {
  std::string out = "'";
  // Works byte by byte: a backslash or a quote gets a backslash before it, newline and tab get
  // their short forms, and other C0 controls and DEL get hex escapes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\' || byte == '\'') {
      out += {'\\', text[i]};
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += escaped_code(byte);
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += escaped_code(static_cast<unsigned char>(text[++i]));  // a C1 control
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

}  // namespace quennal::graph
