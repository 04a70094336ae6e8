#include "graph-dsl/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "yaml/reader.h"

namespace quennal::dsl {
namespace {

using graph::ChannelReducer;
using graph::EdgeType;
using graph::NodeType;

// A read failure is recorded, but building still goes ahead from a null value so that the
// comparison below shows the difference.
GraphAst parse(const std::string& yaml) {
  auto document = yaml::read_yaml(yaml);
  EXPECT_TRUE(document.has_value()) << document.error();
  return build_graph_ast(document.value_or(json::Value()), "g.yaml");
}

TEST(BuildGraphAst, RootThatIsNotAMappingGivesAnEmptyGraph) {
  // An empty mapping and every non-mapping root equal a default GraphAst whose only set member is
  // its location.
  const GraphAst empty{.loc = Loc{"g.yaml", 1, 1}};
  for (const char* yaml : {"{}", "[1, 2]", "just text", "~", "42"}) {
    EXPECT_EQ(parse(yaml), empty) << yaml;
  }
}

TEST(BuildGraphAst, RootKeysTakeOnlyValuesOfTheirKind) {
  struct Case {
    std::string yaml;
    std::string id, version, name, entry;
    std::optional<std::uint32_t> limit;
  };
  // Each root key is kept only when it holds a string, or for recursionLimit an integer that fits
  // an unsigned 32-bit value. Quoted '42' is kept while bare 42 is not, 4294967295 is kept but
  // 4294967296 is dropped, and 10.0 is refused even though it is whole.
  const Case cases[] = {
      {"id: g\nversion: 1.0.0\nname: N\nentryNodeId: a\nrecursionLimit: 10", "g", "1.0.0", "N", "a",
       10},
      {"id: 42\nversion: 1.0\nname: true\nentryNodeId: [a]", "", "", "", "", std::nullopt},
      {"id: '42'\nversion: \"1.0\"", "42", "1.0", "", "", std::nullopt},
      {"recursionLimit: 0", "", "", "", "", 0},
      {"recursionLimit: 4294967295", "", "", "", "", 4294967295u},
      {"recursionLimit: 4294967296", "", "", "", "", std::nullopt},
      {"recursionLimit: -1", "", "", "", "", std::nullopt},
      {"recursionLimit: 10.5", "", "", "", "", std::nullopt},
      {"recursionLimit: 10.0", "", "", "", "", std::nullopt},
      {"recursionLimit: '10'", "", "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const GraphAst graph = parse(c.yaml);
    EXPECT_EQ(graph.id, c.id) << c.yaml;
    EXPECT_EQ(graph.version, c.version) << c.yaml;
    EXPECT_EQ(graph.name, c.name) << c.yaml;
    EXPECT_EQ(graph.entry_node_id, c.entry) << c.yaml;
    EXPECT_EQ(graph.recursion_limit, c.limit) << c.yaml;
  }
}

TEST(BuildGraphAst, ChannelsInKeyOrderWithLenientDefaults) {
  // Channels come out sorted by name, not in document order. A missing or non-string type becomes
  // unknown, while an empty string type stays empty. Reducer names match case-sensitively, so
  // Merge falls back to replace, and a null default is kept as a present null. A scalar in place
  // of a channel mapping still gives a channel with every default.
  const GraphAst graph = parse(
      "channels:\n"
      "  zeta: {type: list, reducer: append, default: []}\n"
      "  alpha: {}\n"
      "  empty_type: {type: '', reducer: merge}\n"
      "  cased: {reducer: Merge, type: 5}\n"
      "  nulled: {default: ~}\n"
      "  scalar: 7\n");
  const Loc loc{"g.yaml", 1, 1};
  const std::vector<ChannelAst> expected = {
      {"alpha", "unknown", ChannelReducer::kReplace, std::nullopt, loc},
      {"cased", "unknown", ChannelReducer::kReplace, std::nullopt, loc},
      {"empty_type", "", ChannelReducer::kMerge, std::nullopt, loc},
      {"nulled", "unknown", ChannelReducer::kReplace, json::Value(nullptr), loc},
      {"scalar", "unknown", ChannelReducer::kReplace, std::nullopt, loc},
      {"zeta", "list", ChannelReducer::kAppend, json::Value(json::Array{}), loc},
  };
  EXPECT_EQ(graph.channels, expected);
  // A sequence under channels gives no channels at all.
  EXPECT_TRUE(parse("channels: [a, b]").channels.empty());
}

TEST(BuildGraphAst, NodesInOrderWithLenientDefaults) {
  const GraphAst graph = parse(
      "nodes:\n"
      "  - {id: b, label: B, type: human-gate}\n"
      "  - {id: a, type: humangate}\n"
      "  - {id: s, type: subgraph, graph: '  billing@1.2.3  '}\n"
      "  - {id: t, type: Agent, graph: billing@1.2}\n"
      "  - {id: u, type: tool, graph: '@1.2.3'}\n"
      "  - {id: 7, label: [x], type: agent}\n"
      "  - not a mapping\n");
  const Loc loc{"g.yaml", 1, 1};
  const std::vector<NodeAst> expected = {
      {"b", "B", NodeType::kHumanGate, std::nullopt, loc},
      {"a", "", NodeType::kAction, std::nullopt, loc},
      {"s", "", NodeType::kSubgraph, VersionedRef{"billing", "1.2.3"}, loc},
      {"t", "", NodeType::kAction, std::nullopt, loc},
      {"u", "", NodeType::kTool, std::nullopt, loc},
      {"", "", NodeType::kAgent, std::nullopt, loc},
      {"", "", NodeType::kAction, std::nullopt, loc},
  };
  EXPECT_EQ(graph.nodes, expected);
  // A mapping under nodes gives no nodes.
  EXPECT_TRUE(parse("nodes: {a: 1}").nodes.empty());
}

TEST(BuildGraphAst, EdgesInOrderWithLenientDefaults) {
  // Edge types match case-sensitively, so Conditional falls back to default. An empty-string
  // condition stays present as an empty condition, while a non-string condition or from is
  // dropped. A bare scalar item still yields an all-empty default edge.
  const GraphAst graph = parse(
      "edges:\n"
      "  - {id: e1, from: a, to: b, type: conditional, condition: ' ready '}\n"
      "  - {id: e2, from: a, to: b, type: Conditional, condition: ''}\n"
      "  - {id: e3, from: 1, to: b, condition: 5}\n"
      "  - 12\n");
  const Loc loc{"g.yaml", 1, 1};
  const std::vector<EdgeAst> expected = {
      {"e1", "a", "b", EdgeType::kConditional, ConditionAst{" ready ", loc}, loc},
      {"e2", "a", "b", EdgeType::kDefault, ConditionAst{"", loc}, loc},
      {"e3", "", "b", EdgeType::kDefault, std::nullopt, loc},
      {"", "", "", EdgeType::kDefault, std::nullopt, loc},
  };
  EXPECT_EQ(graph.edges, expected);
}

TEST(Loc, DisplaysFileLineAndColumn) {
  EXPECT_EQ(to_string(Loc{"graph.yaml", 1, 1}), "graph.yaml:1:1");
  // An empty file name still keeps its separating colon.
  EXPECT_EQ(to_string(Loc{"", 12, 30}), ":12:30");
}

TEST(IsValidSemver, NeedsThreeDigitOnlyParts) {
  // Only three dot-separated parts of ASCII digits pass, leading zeros included. Prerelease
  // suffixes, surrounding spaces, a v or + prefix, empty parts and digits from other scripts all
  // fail.
  for (const char* valid : {"1.2.3", "0.0.0", "01.002.3", "10.20.30"}) {
    EXPECT_TRUE(is_valid_semver(valid)) << valid;
  }
  for (const char* invalid : {"", "1.0", "1.0.0.0", "1..0", "1.0.0-rc.1", " 1.0.0", "1.0.0 ",
                              "v1.0.0", "+1.0.0", "1.0.", ".1.0", "1.a.0", "١.٢.٣"}) {
    EXPECT_FALSE(is_valid_semver(invalid)) << invalid;
  }
}

TEST(ParseVersionedRef, SplitsAtTheFirstAtSign) {
  struct Case {
    std::string text;
    std::optional<VersionedRef> expected;
  };
  const Case cases[] = {
      {"billing@1.2.3", VersionedRef{"billing", "1.2.3"}},
      {"  billing@1.2.3  ", VersionedRef{"billing", "1.2.3"}},
      {"\u3000billing@1.2.3\u00a0", VersionedRef{"billing", "1.2.3"}},
      {"billing @1.2.3", VersionedRef{"billing ", "1.2.3"}},
      {"a b@0.0.1", VersionedRef{"a b", "0.0.1"}},
      {"billing@ 1.2.3", std::nullopt},
      {"billing@1.2", std::nullopt},
      {"@1.2.3", std::nullopt},
      {"billing", std::nullopt},
      {"a@b@1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_versioned_ref(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quennal::dsl
