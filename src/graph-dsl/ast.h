// The syntax tree of a graph DSL document. All text is owned by the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph-model/definition.h"
#include "json/value.h"

namespace quennal::dsl {

// A source location.
struct Loc {
  std::string file;
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  friend bool operator==(const Loc&, const Loc&) = default;
};

// "{file}:{line}:{column}"
std::string to_string(const Loc& loc);

// A reference to another graph by name and version.
struct VersionedRef {
  std::string name;
  std::string version;

  friend bool operator==(const VersionedRef&, const VersionedRef&) = default;
};

struct ConditionAst {
  std::string name;
  Loc loc;

  friend bool operator==(const ConditionAst&, const ConditionAst&) = default;
};

struct ChannelAst {
  std::string name;
  std::string type;
  graph::ChannelReducer reducer = graph::ChannelReducer::kReplace;
  std::optional<json::Value> default_value;  // a present null stays a value
  Loc loc;

  friend bool operator==(const ChannelAst&, const ChannelAst&) = default;
};

struct NodeAst {
  std::string id;
  std::string label;
  graph::NodeType type = graph::NodeType::kAction;
  std::optional<VersionedRef> graph_ref;
  Loc loc;

  friend bool operator==(const NodeAst&, const NodeAst&) = default;
};

struct EdgeAst {
  std::string id;
  std::string from;
  std::string to;
  graph::EdgeType type = graph::EdgeType::kDefault;
  std::optional<ConditionAst> condition;
  Loc loc;

  friend bool operator==(const EdgeAst&, const EdgeAst&) = default;
};

struct GraphAst {
  std::string id;
  std::string version;
  std::string name;
  std::string entry_node_id;
  std::optional<std::uint32_t> recursion_limit;
  std::vector<ChannelAst> channels;
  std::vector<NodeAst> nodes;
  std::vector<EdgeAst> edges;
  Loc loc;

  friend bool operator==(const GraphAst&, const GraphAst&) = default;
};

}  // namespace quennal::dsl
