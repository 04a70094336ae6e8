#include "graph-dsl/parser.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "text/unicode.h"

namespace quennal::dsl {

namespace {

const json::Object& fields_of(const json::Value& value);
std::string string_or(const json::Object& fields, std::string_view key, std::string_view fallback = {});
std::optional<std::uint32_t> recursion_limit_of(const json::Object& fields);
ChannelAst build_channel(const std::string& name, const json::Value& value, const Loc& loc);
NodeAst build_node(const json::Value& value, const Loc& loc);
EdgeAst build_edge(const json::Value& value, const Loc& loc);

}  // namespace

GraphAst build_graph_ast(const json::Value& document, std::string_view file) {
  const Loc loc{.file = std::string(file)};
  const json::Object& root = fields_of(document);
  GraphAst graph{
      .id = string_or(root, "id"),
      .version = string_or(root, "version"),
      .name = string_or(root, "name"),
      .entry_node_id = string_or(root, "entryNodeId"),
      .recursion_limit = recursion_limit_of(root),
      .loc = loc,
  };
  if (const json::Value* channels = root.find("channels"); channels && channels->is_object()) {
    for (const auto& [name, value] : channels->as_object()) {
      graph.channels.push_back(build_channel(name, value, loc));
    }
  }
  if (const json::Value* nodes = root.find("nodes"); nodes && nodes->is_array()) {
    for (const json::Value& value : nodes->as_array()) graph.nodes.push_back(build_node(value, loc));
  }
  if (const json::Value* edges = root.find("edges"); edges && edges->is_array()) {
    for (const json::Value& value : edges->as_array()) graph.edges.push_back(build_edge(value, loc));
  }
  return graph;
}

bool is_valid_semver(std::string_view version) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) return parts == 3;
    start = dot + 1;
  }
}

std::optional<VersionedRef> parse_versioned_ref(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  const std::size_t at = trimmed.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view version = trimmed.substr(at + 1);
  if (!is_valid_semver(version)) return std::nullopt;
  return VersionedRef{std::string(trimmed.substr(0, at)), std::string(version)};
}

namespace {

// A value that is not a mapping reads as one without keys.
const json::Object& fields_of(const json::Value& value) {
  static const json::Object kNoFields;
  const json::Object* fields = value.if_object();
  return fields ? *fields : kNoFields;
}

const std::string* string_at(const json::Object& fields, std::string_view key) {
  const json::Value* value = fields.find(key);
  return value ? value->if_string() : nullptr;
}

std::string string_or(const json::Object& fields, std::string_view key, std::string_view fallback) {
  const std::string* text = string_at(fields, key);
  return text ? *text : std::string(fallback);
}

std::optional<std::uint32_t> recursion_limit_of(const json::Object& fields) {
  const json::Value* value = fields.find("recursionLimit");
  if (!value || value->kind() != json::Value::Kind::kUnsigned) return std::nullopt;
  const std::uint64_t limit = *value->as_u64();
  if (limit > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(limit);
}

// The enumerator whose name the key's string is, if it is one of `allowed`.
template <typename Enum, std::size_t N>
Enum enum_or(const json::Object& fields, std::string_view key,
             const std::string_view (&names)[N], std::initializer_list<Enum> allowed, Enum fallback) {
  const std::string* text = string_at(fields, key);
  if (!text) return fallback;
  for (Enum candidate : allowed) {
    if (names[static_cast<std::size_t>(candidate)] == *text) return candidate;
  }
  return fallback;
}

ChannelAst build_channel(const std::string& name, const json::Value& value, const Loc& loc) {
  using graph::ChannelReducer;
  const json::Object& fields = fields_of(value);
  const json::Value* default_value = fields.find("default");
  return ChannelAst{
      .name = name,
      .type = string_or(fields, "type", "unknown"),
      .reducer = enum_or(fields, "reducer", graph::kChannelReducerNames,
                         {ChannelReducer::kAppend, ChannelReducer::kMerge}, ChannelReducer::kReplace),
      .default_value = default_value ? std::optional<json::Value>(*default_value) : std::nullopt,
      .loc = loc,
  };
}

NodeAst build_node(const json::Value& value, const Loc& loc) {
  using graph::NodeType;
  const json::Object& fields = fields_of(value);
  const std::string* graph_ref = string_at(fields, "graph");
  return NodeAst{
      .id = string_or(fields, "id"),
      .label = string_or(fields, "label"),
      .type = enum_or(fields, "type", graph::kNodeTypeNames,
                      {NodeType::kAgent, NodeType::kTool, NodeType::kHumanGate, NodeType::kSubgraph},
                      NodeType::kAction),
      .graph_ref = graph_ref ? parse_versioned_ref(*graph_ref) : std::nullopt,
      .loc = loc,
  };
}

EdgeAst build_edge(const json::Value& value, const Loc& loc) {
  using graph::EdgeType;
  const json::Object& fields = fields_of(value);
  const std::string* condition = string_at(fields, "condition");
  return EdgeAst{
      .id = string_or(fields, "id"),
      .from = string_or(fields, "from"),
      .to = string_or(fields, "to"),
      .type = enum_or(fields, "type", graph::kEdgeTypeNames, {EdgeType::kConditional},
                      EdgeType::kDefault),
      .condition = condition ? std::optional<ConditionAst>(ConditionAst{*condition, loc}) : std::nullopt,
      .loc = loc,
  };
}

}  // namespace

}  // namespace quennal::dsl
