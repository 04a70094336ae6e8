// What a subgraph node hands its child and takes back from it.
#include "engine/subgraph.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parser.h"
#include "json/writer.h"

namespace quennal::engine {
namespace {

json::Object object(std::string_view text) {
  // A text that fails to parse is recorded as a failure, and an empty object takes its place.
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? value->as_object() : json::Object{};
}

// A definition that has only channels, each of type "json" with the given reducer and no default.
graph::GraphDefinition declaring(
    std::initializer_list<std::pair<const char*, graph::ChannelReducer>> channels) {
  graph::GraphDefinition definition;
  for (const auto& [name, reducer] : channels) {
    definition.channels.emplace(name, graph::ChannelDefinition{"json", reducer, std::nullopt});
  }
  return definition;
}

// With no input mapping, only channels the child declares pass: "log" passes, while "question" and
// "other" do not. A mapping renames parent keys to child names, skips any source missing from the
// parent, and stops unmapped channels, so "log" no longer passes.
TEST(SubgraphInput, TheMappingElseTheChannelsTheChildDeclares) {
  const graph::GraphDefinition child =
      declaring({{"q", graph::ChannelReducer::kReplace}, {"log", graph::ChannelReducer::kAppend}});
  const json::Object parent = object(R"({"question":"why","log":[1],"other":2})");
  graph::NodeDefinition node;
  EXPECT_EQ(json::to_string(subgraph_input(node, child, parent)), R"({"log":[1]})");
  node.input_mapping = graph::StringMap{{"question", "q"}, {"missing", "x"}};
  EXPECT_EQ(json::to_string(subgraph_input(node, child, parent)), R"({"q":"why"})");
}

TEST(SubgraphOutput, WhatTheChildChangedAndOfAGrownListWhatItAdded) {
  const graph::GraphDefinition parent = declaring({{"log", graph::ChannelReducer::kAppend},
                                                   {"list", graph::ChannelReducer::kReplace},
                                                   {"n", graph::ChannelReducer::kReplace},
                                                   {"custom", graph::ChannelReducer::kAppend}});
  // A bound reducer for "custom" replaces the value, so the declared append rule is not applied to
  // that channel.
  const runtime::Reducers bound{
      {"custom", [](const json::Value&, const json::Value& given) { return given; }}};
  struct Case {
    std::string given;
    std::string ended;
    std::string update;
  };
  // An unchanged channel is left out, and a channel the parent does not declare is dropped. An
  // append channel whose list grew from the given one passes only the new tail, so [1] growing to
  // [1,2,3] gives [2,3]. A list that does not begin with the given one, is shorter, or replaced a
  // null passes whole. Replace channels and the bound "custom" channel always pass whole.
  const Case cases[] = {
      {R"({"n":1})", R"({"n":1})", "{}"},
      {R"({"n":1})", R"({"n":2,"undeclared":3})", R"({"n":2})"},
      {"{}", R"({"n":2})", R"({"n":2})"},
      {R"({"log":[1]})", R"({"log":[1,2,3]})", R"({"log":[2,3]})"},
      {R"({"log":[1]})", R"({"log":[0,1]})", R"({"log":[0,1]})"},
      {R"({"log":[1,2]})", R"({"log":[1]})", R"({"log":[1]})"},
      {R"({"log":null})", R"({"log":[1]})", R"({"log":[1]})"},
      {R"({"list":[1]})", R"({"list":[1,2]})", R"({"list":[1,2]})"},
      {R"({"custom":[1]})", R"({"custom":[1,2]})", R"({"custom":[1,2]})"},
  };
  const graph::NodeDefinition node;
  for (const Case& c : cases) {
    EXPECT_EQ(
        json::to_string(subgraph_output(node, parent, bound, object(c.given), object(c.ended))),
        c.update)
        << c.given << " -> " << c.ended;
  }
}

TEST(SubgraphOutput, TheMappingRenamesAndChoosesWhatPasses) {
  const graph::GraphDefinition parent = declaring(
      {{"answer", graph::ChannelReducer::kReplace}, {"log", graph::ChannelReducer::kAppend}});
  graph::NodeDefinition node;
  // The mapping goes from child names to parent names. The child's own "log" is not mapped, so it
  // is dropped. The given values also use child names, so "trail" growing from ["p"] to ["p","c"]
  // gives log ["c"].
  node.output_mapping = graph::StringMap{{"a", "answer"}, {"trail", "log"}};
  const json::Object given = object(R"({"trail":["p"],"log":["x"]})");
  const json::Object ended = object(R"({"a":"A","trail":["p","c"],"log":["x","y"]})");
  EXPECT_EQ(json::to_string(subgraph_output(node, parent, {}, given, ended)),
            R"({"answer":"A","log":["c"]})");
}

}  // namespace
}  // namespace quennal::engine
