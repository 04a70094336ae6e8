/*
 * Turns a JSON value read from graph YAML into a GraphAst without ever failing. A missing or
 * mistyped field falls back to a default (an empty string, "unknown", the first-listed enumerator,
 * or nullopt) and leaves it to the validator to report. Strings are moved out of the document
 * rather than copied, and non-mapping parts of it are overwritten with empty mappings, which is
 * why the document is taken by value. It also checks strictly numeric three-part versions and
 * parses "name@version" graph references.
 */
#include "graph-dsl/parser.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "text/unicode.h"

namespace quennal::dsl {

namespace {

json::Object& fields_of(json::Value& value);
json::Object* object_at(json::Object& fields, std::string_view key);
json::Array* array_at(json::Object& fields, std::string_view key);
std::string* string_at(json::Object& fields, std::string_view key);
std::string take_string_or(json::Object& fields, std::string_view key,
                           std::string_view fallback = {});
std::optional<std::uint32_t> recursion_limit_of(const json::Object& fields);
ChannelAst build_channel(const std::string& name, json::Value& value, const Loc& loc);
NodeAst build_node(json::Value& value, const Loc& loc);
EdgeAst build_edge(json::Value& value, const Loc& loc);

}  // namespace

GraphAst build_graph_ast(json::Value document, std::string_view file) {
  const Loc loc{.file = std::string(file)};
  json::Object& root = fields_of(document);
  // Each field is moved out of root; a missing or non-string one reads as "".
  GraphAst graph{
      .id = take_string_or(root, "id"),
      .version = take_string_or(root, "version"),
      .name = take_string_or(root, "name"),
      .entry_node_id = take_string_or(root, "entryNodeId"),
      .recursion_limit = recursion_limit_of(root),
      .loc = loc,
  };
  // A "channels" that is not a mapping, or "nodes"/"edges" that are not arrays, are skipped as if
  // absent.
  if (json::Object* channels = object_at(root, "channels")) {
    graph.channels.reserve(channels->size());
    for (auto& [name, value] : *channels) graph.channels.push_back(build_channel(name, value, loc));
  }
  if (json::Array* nodes = array_at(root, "nodes")) {
    graph.nodes.reserve(nodes->size());
    for (json::Value& value : *nodes) graph.nodes.push_back(build_node(value, loc));
  }
  if (json::Array* edges = array_at(root, "edges")) {
    graph.edges.reserve(edges->size());
    for (json::Value& value : *edges) graph.edges.push_back(build_edge(value, loc));
  }
  return graph;
}

bool is_valid_semver(std::string_view version) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    // On the last part dot is npos, so dot - start wraps to a huge count and substr clamps it to
    // the rest of the text.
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
json::Object& fields_of(json::Value& value) {
  // Replaces the value inside the document itself, so later lookups on it see an empty mapping.
  if (!value.is_object()) value = json::Object{};
  return value.as_object();
}

json::Object* object_at(json::Object& fields, std::string_view key) {
  json::Value* value = fields.find(key);
  return value ? value->if_object() : nullptr;
}

json::Array* array_at(json::Object& fields, std::string_view key) {
  json::Value* value = fields.find(key);
  return value ? value->if_array() : nullptr;
}

std::string* string_at(json::Object& fields, std::string_view key) {
  json::Value* value = fields.find(key);
  return value ? value->if_string() : nullptr;
}

std::string take_string_or(json::Object& fields, std::string_view key, std::string_view fallback) {
  std::string* text = string_at(fields, key);
  // The string is moved, so a second take of the same key would read as empty; each key is taken
  // once.
  return text ? std::move(*text) : std::string(fallback);
}

std::optional<std::uint32_t> recursion_limit_of(const json::Object& fields) {
  const json::Value* value = fields.find("recursionLimit");
  // Only a value of unsigned kind counts; anything else, or a count above the uint32 range such as
  // 4294967296, leaves the limit unset.
  if (!value || value->kind() != json::Value::Kind::kUnsigned) return std::nullopt;
  const std::uint64_t limit = *value->as_u64();
  if (limit > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(limit);
}

// The enumerator whose name the key's string is, if it is one of `allowed`.
template <typename Enum, std::size_t N>
Enum enum_or(json::Object& fields, std::string_view key, const std::string_view (&names)[N],
             std::initializer_list<Enum> allowed, Enum fallback) {
  const std::string* text = string_at(fields, key);
  if (!text) return fallback;
  for (Enum candidate : allowed) {
    // The names table is indexed by the enumerator's value. Only the allowed enumerators are
    // compared, so any other string, including the fallback's own name, yields the fallback.
    if (names[static_cast<std::size_t>(candidate)] == *text) return candidate;
  }
  return fallback;
}

ChannelAst build_channel(const std::string& name, json::Value& value, const Loc& loc) {
  using graph::ChannelReducer;
  json::Object& fields = fields_of(value);
  // Looked up before the struct is built and moved in, so a present null default stays a value,
  // not an absence.
  json::Value* default_value = fields.find("default");
  return ChannelAst{
      .name = name,
      .type = take_string_or(fields, "type", "unknown"),
      .reducer =
          enum_or(fields, "reducer", graph::kChannelReducerNames,
                  {ChannelReducer::kAppend, ChannelReducer::kMerge}, ChannelReducer::kReplace),
      .default_value =
          default_value ? std::optional<json::Value>(std::move(*default_value)) : std::nullopt,
      .loc = loc,
  };
}

NodeAst build_node(json::Value& value, const Loc& loc) {
  using graph::NodeType;
  json::Object& fields = fields_of(value);
  // A malformed reference becomes nullopt, the same as an absent "graph" key.
  const std::string* graph_ref = string_at(fields, "graph");
  return NodeAst{
      .id = take_string_or(fields, "id"),
      .label = take_string_or(fields, "label"),
      .type =
          enum_or(fields, "type", graph::kNodeTypeNames,
                  {NodeType::kAgent, NodeType::kTool, NodeType::kHumanGate, NodeType::kSubgraph},
                  NodeType::kAction),
      .graph_ref = graph_ref ? parse_versioned_ref(*graph_ref) : std::nullopt,
      .loc = loc,
  };
}

EdgeAst build_edge(json::Value& value, const Loc& loc) {
  using graph::EdgeType;
  json::Object& fields = fields_of(value);
  // A condition that is not a string is ignored. A string one is moved into a ConditionAst
  // carrying the file-only Loc.
  std::string* condition = string_at(fields, "condition");
  return EdgeAst{
      .id = take_string_or(fields, "id"),
      .from = take_string_or(fields, "from"),
      .to = take_string_or(fields, "to"),
      .type = enum_or(fields, "type", graph::kEdgeTypeNames, {EdgeType::kConditional},
                      EdgeType::kDefault),
      .condition = condition ? std::optional<ConditionAst>(ConditionAst{std::move(*condition), loc})
                             : std::nullopt,
      .loc = loc,
  };
}

}  // namespace

}  // namespace quennal::dsl
