/*
 * Reads graph definitions from JSON into GraphDefinition values, writes them back, and reads a
 * lighter GraphOutline for the validator. Each record is read by json::read_record against a field
 * table, which calls back with the matched field's position in that table, and a switch on that
 * position stores the value, so each table and its switch must stay in the same order. The outline
 * reader reuses the same tables and, for several fields it does not keep, the full readers writing
 * into throwaway destinations. Writers emit fields in table order through json::ObjectWriter and
 * leave absent optionals out.
 */
#include "graph-model/json_form.h"

#include <array>
#include <functional>

#include "graph-model/validator.h"
#include "json/record.h"
#include "json/writer.h"

namespace quennal::graph {

namespace {

using json::Error;
using json::Field;
using json::ObjectWriter;
using json::Parser;

// Each record's fields in declared order; required ones are checked in it.
constexpr std::array<Field, 9> kDefinitionFields{{{"id", true},
                                                  {"version", true},
                                                  {"name", true},
                                                  {"recursionLimit", false},
                                                  {"channels", true},
                                                  {"nodes", true},
                                                  {"edges", true},
                                                  {"entryNodeId", true},
                                                  {"metadata", false}}};
// Positions here are the case numbers of read_node_field and OutlineReader::check_node_field, so 7
// is retryPolicy and 8 metadata; the bool marks a required field.
constexpr std::array<Field, 9> kNodeFields{{{"id", true},
                                            {"type", true},
                                            {"label", true},
                                            {"subgraphId", false},
                                            {"inputMapping", false},
                                            {"outputMapping", false},
                                            {"fanOut", false},
                                            {"retryPolicy", false},
                                            {"metadata", false}}};
// Positions 0 to 4 match the cases of read_edge and OutlineReader::read_edge_field; condition, the
// only optional field, is their default case.
constexpr std::array<Field, 5> kEdgeFields{
    {{"id", true}, {"from", true}, {"to", true}, {"type", true}, {"condition", false}}};

// Any JSON string becomes the identifier unchanged; a value that is not a string fails with the
// parser's error.
template <typename Id>
std::expected<Id, Error> read_id(Parser& parser) {
  auto text = parser.read_string();
  if (!text) return std::unexpected(text.error());
  return Id(*text);
}

// The string's position in names becomes the enum value, so names must list the enumerators in
// declaration order; read_variant decides what an unlisted string does.
template <typename Enum, std::size_t N>
std::expected<Enum, Error> read_enum(Parser& parser, const std::string_view (&names)[N]) {
  auto index = json::read_variant(parser, names);
  if (!index) return std::unexpected(index.error());
  return static_cast<Enum>(*index);
}

// Every value must be a string, and the first one that is not stops the read with its error;
// insert_or_assign keeps the last value if one key reaches the callback twice.
std::expected<StringMap, Error> read_string_map(Parser& parser) {
  StringMap map;
  auto ok = json::read_map(parser, [&](std::string key, Parser& p) -> std::expected<void, Error> {
    auto value = json::read_string(p);
    if (!value) return std::unexpected(value.error());
    map.insert_or_assign(std::move(key), std::move(*value));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return map;
}

// Assigns the outcome of a field read to its destination.
template <typename T, typename Dest>
std::expected<void, Error> assign(std::expected<T, Error> result, Dest& dest) {
  // On failure dest keeps its old value and the error is passed up unchanged.
  if (!result) return std::unexpected(result.error());
  dest = std::move(*result);
  return {};
}

// Both fields are required, so a read fan-out always names a join node; position 0 is parallelTo
// and any other position joinAt.
std::expected<FanOut, Error> read_fan_out(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"parallelTo", true}, {"joinAt", true}}};
  FanOut fan_out;
  auto ok = json::read_record(parser, "FanOut", kFields, [&](std::size_t field) {
    if (field == 0) return assign(json::read_list(parser, read_id<NodeId>), fan_out.parallel_to);
    return assign(read_id<NodeId>(parser), fan_out.join_at);
  });
  if (!ok) return std::unexpected(ok.error());
  return fan_out;
}

std::expected<RetryPolicy, Error> read_retry_policy(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"maxAttempts", true}, {"backoffMs", true}}};
  RetryPolicy policy;
  auto ok = json::read_record(parser, "RetryPolicy", kFields, [&](std::size_t field) {
    // Both fields are required unsigned 32-bit numbers; position 0 writes maxAttempts and position
    // 1 backoffMs.
    return assign(json::read_u32(parser), field == 0 ? policy.max_attempts : policy.backoff_ms);
  });
  if (!ok) return std::unexpected(ok.error());
  return policy;
}

// Optional fields go through read_optional, which the header says turns null into absent; the
// default case is position 8, metadata, kept as a raw JSON value.
std::expected<void, Error> read_node_field(Parser& parser, std::size_t field,
                                           NodeDefinition& node) {
  switch (field) {
    case 0: return assign(read_id<NodeId>(parser), node.id);
    case 1: return assign(read_enum<NodeType>(parser, kNodeTypeNames), node.type);
    case 2: return assign(json::read_string(parser), node.label);
    case 3: return assign(json::read_optional(parser, read_id<GraphId>), node.subgraph_id);
    case 4: return assign(json::read_optional(parser, read_string_map), node.input_mapping);
    case 5: return assign(json::read_optional(parser, read_string_map), node.output_mapping);
    case 6: return assign(json::read_optional(parser, read_fan_out), node.fan_out);
    case 7: return assign(json::read_optional(parser, read_retry_policy), node.retry_policy);
    default: return assign(json::read_optional_value(parser), node.metadata);
  }
}

// Each node starts from a default NodeDefinition, so an optional field missing from the text keeps
// its default.
std::expected<NodeDefinition, Error> read_node(Parser& parser) {
  NodeDefinition node;
  auto ok = json::read_record(parser, "NodeDefinition", kNodeFields, [&](std::size_t field) {
    return read_node_field(parser, field, node);
  });
  if (!ok) return std::unexpected(ok.error());
  return node;
}

std::expected<EdgeDefinition, Error> read_edge(Parser& parser) {
  EdgeDefinition edge;
  auto ok = json::read_record(
      parser, "EdgeDefinition", kEdgeFields, [&](std::size_t field) -> std::expected<void, Error> {
        switch (field) {
          case 0: return assign(read_id<EdgeId>(parser), edge.id);
          case 1: return assign(read_id<NodeId>(parser), edge.from);
          case 2: return assign(read_id<NodeId>(parser), edge.to);
          case 3: return assign(read_enum<EdgeType>(parser, kEdgeTypeNames), edge.type);
          default: return assign(json::read_optional(parser, json::read_string), edge.condition);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  return edge;
}

// A channel's type stays free text; only its reducer is checked against kChannelReducerNames, and
// default is kept as a raw JSON value.
std::expected<ChannelDefinition, Error> read_channel(Parser& parser) {
  static constexpr std::array<Field, 3> kFields{
      {{"type", true}, {"reducer", true}, {"default", false}}};
  ChannelDefinition channel;
  auto ok = json::read_record(
      parser, "ChannelDefinition", kFields, [&](std::size_t field) -> std::expected<void, Error> {
        switch (field) {
          case 0: return assign(json::read_string(parser), channel.type);
          case 1:
            return assign(read_enum<ChannelReducer>(parser, kChannelReducerNames), channel.reducer);
          default: return assign(json::read_optional_value(parser), channel.default_value);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  return channel;
}

// Channels sit in a std::map keyed by name, so they are written back sorted by name whatever their
// order in the text; a repeated name keeps the last channel read.
std::expected<std::map<std::string, ChannelDefinition>, Error> read_channels(Parser& parser) {
  std::map<std::string, ChannelDefinition> channels;
  auto ok = json::read_map(parser, [&](std::string name, Parser& p) -> std::expected<void, Error> {
    auto channel = read_channel(p);
    if (!channel) return std::unexpected(channel.error());
    channels.insert_or_assign(std::move(name), std::move(*channel));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return channels;
}

// Positions follow kDefinitionFields: 3 is recursionLimit, 4 channels, 5 nodes, 6 edges, 7
// entryNodeId and the default, 8, metadata.
std::expected<void, Error> read_definition_field(Parser& parser, std::size_t field,
                                                 GraphDefinition& definition) {
  switch (field) {
    case 0: return assign(read_id<GraphId>(parser), definition.id);
    case 1: return assign(json::read_string(parser), definition.version);
    case 2: return assign(json::read_string(parser), definition.name);
    case 3: return assign(json::read_optional(parser, json::read_u32), definition.recursion_limit);
    case 4: return assign(read_channels(parser), definition.channels);
    case 5: return assign(json::read_list(parser, read_node), definition.nodes);
    case 6: return assign(json::read_list(parser, read_edge), definition.edges);
    case 7: return assign(read_id<NodeId>(parser), definition.entry_node_id);
    default: return assign(json::read_optional_value(parser), definition.metadata);
  }
}

std::expected<GraphDefinition, Error> read_definition(Parser& parser) {
  GraphDefinition definition;
  auto ok = json::read_record(parser, "GraphDefinition", kDefinitionFields, [&](std::size_t field) {
    return read_definition_field(parser, field, definition);
  });
  if (!ok) return std::unexpected(ok.error());
  return definition;
}

// Reads a definition's outline with the same checks as read_definition,
// keeping only what the validator looks at and building no JSON value.
class OutlineReader {
 public:
  // text_ is kept beside the parser so borrow_id can tell whether a string it got lies inside the
  // input; outline_ is filled in place and must outlive the reader.
  OutlineReader(std::string_view text, GraphOutline& outline)
      : parser_(text), text_(text), outline_(outline) {}

  // finish is called after the record just as read_graph_definition calls it, so both reads end
  // the text the same way.
  std::expected<void, Error> read() {
    auto ok = json::read_record(parser_, "GraphDefinition", kDefinitionFields,
                                [&](std::size_t field) { return read_definition_field(field); });
    if (!ok) return ok;
    return parser_.finish();
  }

 private:
  // Fields 0 to 2 are only checked to be strings, nodes and edges go element by element into the
  // outline, metadata is skipped, and recursionLimit and channels are read in full into unkept_
  // and dropped.
  std::expected<void, Error> read_definition_field(std::size_t field) {
    switch (field) {
      case 0:
      case 1:
      case 2: return check(parser_.read_string());
      case 5: return json::read_elements(parser_, [&](Parser&) { return read_node(); });
      case 6: return json::read_elements(parser_, [&](Parser&) { return read_edge(); });
      case 7: return assign(borrow_id(), outline_.entry_node_id);
      case 8: return parser_.skip_value();
      default: return graph::read_definition_field(parser_, field, unkept_);
    }
  }

  // The id reaches the outline only once the whole record has read without error, and read_record
  // fails a node with no id before push_back.
  std::expected<void, Error> read_node() {
    std::string_view id;
    auto ok = json::read_record(parser_, "NodeDefinition", kNodeFields,
                                [&](std::size_t field) -> std::expected<void, Error> {
                                  if (field == 0) return assign(borrow_id(), id);
                                  return check_node_field(field);
                                });
    if (!ok) return ok;
    outline_.node_ids.push_back(id);
    return {};
  }

  // Position 0 is handled by read_node and never reaches here; label is only checked as a string,
  // metadata skipped, and the rest read fully into unkept_node_, which each node overwrites.
  std::expected<void, Error> check_node_field(std::size_t field) {
    switch (field) {
      case 2: return check(parser_.read_string());
      case 8: return parser_.skip_value();
      default: return read_node_field(parser_, field, unkept_node_);
    }
  }

  // An edge enters the outline only after its whole record has read without error.
  std::expected<void, Error> read_edge() {
    GraphOutline::Edge edge;
    auto ok = json::read_record(parser_, "EdgeDefinition", kEdgeFields,
                                [&](std::size_t field) { return read_edge_field(field, edge); });
    if (!ok) return ok;
    outline_.edges.push_back(edge);
    return {};
  }

  std::expected<void, Error> read_edge_field(std::size_t field, GraphOutline::Edge& edge) {
    switch (field) {
      case 0: return assign(borrow_id(), edge.id);
      case 1: return assign(borrow_id(), edge.from);
      case 2: return assign(borrow_id(), edge.to);
      case 3: return assign(read_enum<EdgeType>(parser_, kEdgeTypeNames), edge.type);
      default: {
        // The condition is kept only as a flag, true when present and accepted by names_condition;
        // absent or null gives false.
        auto condition = json::read_optional(parser_, [](Parser& p) { return p.read_string(); });
        if (!condition) return std::unexpected(condition.error());
        edge.names_condition = *condition && names_condition(**condition);
        return {};
      }
    }
  }

  // An identifier as a view of the text, or of a copy the outline owns when
  // it was unescaped elsewhere.
  std::expected<std::string_view, Error> borrow_id() {
    auto id = parser_.read_string();
    if (!id) return id;
    // std::less gives a total order over pointers, so comparing a view with text is well defined
    // even when it points into other storage. A view wholly inside text is returned as is; any
    // other view is copied into outline_.owned and a view of that copy is returned.
    const std::less<const char*> before;
    const char* const end = text_.data() + text_.size();
    if (!before(id->data(), text_.data()) && !before(end, id->data() + id->size())) return id;
    return outline_.owned.emplace_back(*id);
  }

  template <typename T>
  static std::expected<void, Error> check(const std::expected<T, Error>& result) {
    // Keeps a read's error but drops its value, for fields read only to be checked.
    if (!result) return std::unexpected(result.error());
    return {};
  }

  Parser parser_;
  std::string_view text_;
  GraphOutline& outline_;
  // Destinations for fields read only for their checks.
  GraphDefinition unkept_;
  NodeDefinition unkept_node_;
};

// Keys come out in the map's iteration order, each value written as a JSON string.
void write_string_map(const StringMap& map, std::string& out) {
  ObjectWriter object(out);
  for (const auto& [key, value] : map) json::write_string(value, object.key(key));
}

// Each optional member is written only when set; the nested fanOut and retryPolicy writers are
// scoped to their if blocks so each ends before the next key.
void write_node(const NodeDefinition& node, std::string& out) {
  ObjectWriter object(out);
  json::write_string(node.id.str(), object.key("id"));
  json::write_string(name_of(node.type), object.key("type"));
  json::write_string(node.label, object.key("label"));
  if (node.subgraph_id) json::write_string(node.subgraph_id->str(), object.key("subgraphId"));
  if (node.input_mapping) write_string_map(*node.input_mapping, object.key("inputMapping"));
  if (node.output_mapping) write_string_map(*node.output_mapping, object.key("outputMapping"));
  if (node.fan_out) {
    ObjectWriter fan_out(object.key("fanOut"));
    json::write_list(
        node.fan_out->parallel_to,
        [](const NodeId& id, std::string& out) { json::write_string(id.str(), out); },
        fan_out.key("parallelTo"));
    json::write_string(node.fan_out->join_at.str(), fan_out.key("joinAt"));
  }
  if (node.retry_policy) {
    ObjectWriter retry(object.key("retryPolicy"));
    // Numbers are appended after the key as bare decimal text.
    retry.key("maxAttempts") += std::to_string(node.retry_policy->max_attempts);
    retry.key("backoffMs") += std::to_string(node.retry_policy->backoff_ms);
  }
  if (node.metadata) json::write(*node.metadata, object.key("metadata"));
}

void write_edge(const EdgeDefinition& edge, std::string& out) {
  ObjectWriter object(out);
  json::write_string(edge.id.str(), object.key("id"));
  json::write_string(edge.from.str(), object.key("from"));
  json::write_string(edge.to.str(), object.key("to"));
  json::write_string(name_of(edge.type), object.key("type"));
  if (edge.condition) json::write_string(*edge.condition, object.key("condition"));
}

void write_channel(const ChannelDefinition& channel, std::string& out) {
  ObjectWriter object(out);
  json::write_string(channel.type, object.key("type"));
  json::write_string(name_of(channel.reducer), object.key("reducer"));
  if (channel.default_value) json::write(*channel.default_value, object.key("default"));
}

}  // namespace

// A definition that parses still fails the read when finish reports an error for the rest of the
// text.
std::expected<GraphDefinition, json::Error> read_graph_definition(std::string_view text) {
  Parser parser(text);
  auto definition = read_definition(parser);
  if (!definition) return definition;
  if (auto done = parser.finish(); !done) return std::unexpected(done.error());
  return definition;
}

std::string write_graph_definition(const GraphDefinition& definition) {
  std::string out;
  {
    ObjectWriter object(out);
    json::write_string(definition.id.str(), object.key("id"));
    json::write_string(definition.version, object.key("version"));
    json::write_string(definition.name, object.key("name"));
    if (definition.recursion_limit) {
      object.key("recursionLimit") += std::to_string(*definition.recursion_limit);
    }
    {
      ObjectWriter channels(object.key("channels"));
      for (const auto& [name, channel] : definition.channels) {
        write_channel(channel, channels.key(name));
      }
    }
    // Nodes and edges keep their list order, unlike channels, which come out sorted by name.
    json::write_list(definition.nodes, write_node, object.key("nodes"));
    json::write_list(definition.edges, write_edge, object.key("edges"));
    json::write_string(definition.entry_node_id.str(), object.key("entryNodeId"));
    if (definition.metadata) json::write(*definition.metadata, object.key("metadata"));
  }
  return out;
}

// Any error from the outline reader is returned as is; on success the outline may hold views into
// text.
std::expected<GraphOutline, json::Error> read_graph_outline(std::string_view text) {
  GraphOutline outline;
  if (auto ok = OutlineReader(text, outline).read(); !ok) return std::unexpected(ok.error());
  return outline;
}

// Reads one string from an already positioned parser and maps it to a GraphStatus by its position
// in kGraphStatusNames.
std::expected<GraphStatus, json::Error> read_graph_status(json::Parser& parser) {
  return read_enum<GraphStatus>(parser, kGraphStatusNames);
}

}  // namespace quennal::graph
