/*
 * Runs the DSL's structural checks over a syntax tree and reports each finding with the location
 * of the part it concerns. validate_graph_ast builds a set of node ids once and checks the entry
 * node, each edge's endpoints and condition, and each subgraph node's reference. Last, it asks
 * has_cycle, which turns ids into dense indices and walks them depth-first with an explicit stack.
 */
#include "graph-dsl/validator.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/excerpt.h"
#include "base/hash.h"
#include "graph-dsl/parser.h"
#include "text/unicode.h"

namespace quennal::dsl {

namespace {

Diagnostic error(std::string message, const Loc& location) {
  return {std::move(message), location, Severity::kError};
}

}  // namespace

std::vector<Diagnostic> validate_graph_ast(const GraphAst& graph) {
  TextViewSet node_ids;
  // Duplicate node ids collapse into one entry and are not reported here.
  for (const NodeAst& node : graph.nodes) node_ids.insert(node.id);

  std::vector<Diagnostic> findings;
  if (!node_ids.contains(graph.entry_node_id)) {
    findings.push_back(
        error("Entry node " + quoted(graph.entry_node_id) + " does not exist.", graph.loc));
  }
  for (const EdgeAst& edge : graph.edges) {
    // An edge with both endpoints unknown still yields only one finding.
    if (!node_ids.contains(edge.from) || !node_ids.contains(edge.to)) {
      findings.push_back(error("Edge " + quoted(edge.id) + " references unknown nodes.", edge.loc));
    }
    // An absent condition is allowed; only a present one that is blank after trimming is an error,
    // located at the condition itself.
    if (edge.condition && text::trim_white_space(edge.condition->name).empty()) {
      findings.push_back(
          error("Edge " + quoted(edge.id) + " has an empty condition.", edge.condition->loc));
    }
  }
  for (const NodeAst& node : graph.nodes) {
    // Only subgraph nodes are checked, so a reference on any other type is ignored here.
    if (node.type != graph::NodeType::kSubgraph) continue;
    if (!node.graph_ref) {
      findings.push_back(
          error("Subgraph node " + quoted(node.id) + " requires a graph reference.", node.loc));
    } else if (!is_valid_semver(node.graph_ref->version)) {
      findings.push_back(
          error("Subgraph ref version " + quoted(node.graph_ref->version) + " is invalid semver.",
                node.loc));
    }
  }
  // The cycle search runs only when no recursion limit is set, so a graph with a limit never pays
  // for it.
  if (!graph.recursion_limit && has_cycle(graph)) {
    findings.push_back(
        {"Graph contains cycles but recursionLimit is missing.", graph.loc, Severity::kWarning});
  }
  return findings;
}

bool has_cycle(const GraphAst& graph) {
  // Ids become dense indices; every endpoint gets an adjacency entry, which
  // changes nothing for ids that never start an edge.
  TextViewMap<std::uint32_t> index;
  std::vector<std::vector<std::uint32_t>> targets;
  auto intern = [&](std::string_view id) {
    auto [it, added] = index.try_emplace(id, static_cast<std::uint32_t>(targets.size()));
    if (added) targets.emplace_back();
    return it->second;
  };
  index.reserve(graph.nodes.size() + graph.edges.size());
  for (const NodeAst& node : graph.nodes) intern(node.id);
  for (const EdgeAst& edge : graph.edges) {
    const std::uint32_t from = intern(edge.from);
    const std::uint32_t to = intern(edge.to);
    targets[from].push_back(to);
  }

  enum class Mark : std::uint8_t { kUnseen, kOnPath, kFinished };
  std::vector<Mark> marks(targets.size(), Mark::kUnseen);
  std::vector<std::pair<std::uint32_t, std::size_t>> path;  // id, next target to visit
  for (const NodeAst& node : graph.nodes) {
    // The lookup cannot fail, because every declared node was interned above. A node already
    // finished from an earlier start is skipped, so each index is walked once.
    const std::uint32_t start = index.at(node.id);
    if (marks[start] != Mark::kUnseen) continue;
    marks[start] = Mark::kOnPath;
    path.emplace_back(start, 0);
    while (!path.empty()) {
      auto& [id, next] = path.back();
      if (next == targets[id].size()) {
        marks[id] = Mark::kFinished;
        path.pop_back();
        continue;
      }
      const std::uint32_t target = targets[id][next++];
      // A target still on the path closes a cycle. Example: for edges a->b and b->a, a is on the
      // path, b is pushed, and b's target a is found on the path. A finished target is already
      // known to lead to no cycle.
      if (marks[target] == Mark::kOnPath) return true;
      if (marks[target] == Mark::kUnseen) {
        marks[target] = Mark::kOnPath;
        path.emplace_back(target, 0);
      }
    }
  }
  return false;
}

}  // namespace quennal::dsl
