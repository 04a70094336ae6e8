/*
 * Tests how updates reach the runtime channels. apply_update combines an update object into the
 * channels by each declared channel's reducer, and merge_update does the same on a GraphState
 * where a bound reducer replaces the declared one. type_mismatch checks update values against
 * declared types, and build_initial_channels fills channels from input, then defaults, then null.
 * Results are compared through json::to_string, whose object keys come out sorted, which is why
 * "ch" precedes "other".
 */
#include "graph-runtime/channels.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/parser.h"
#include "json/writer.h"

namespace quennal::runtime {
namespace {

using graph::ChannelDefinition;
using graph::ChannelReducer;

// A parse failure is recorded as a test failure and yields a default Value.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

json::Object object(std::string_view text) { return parsed(text).as_object(); }

TEST(ApplyUpdate, CombinesByTheChannelsReducer) {
  struct Case {
    ChannelReducer reducer;
    std::string old;  // empty: the channel is absent
    std::string added;
    std::string result;
  };
  // Replace always takes the new value, even null. Append treats an absent or null channel as an
  // empty list. An added array is spliced in one level deep ([1]+[[2]] gives [1,[2]]), any other
  // added value including null is pushed as one element, and a non-array old value becomes the
  // first element. Merge replaces only top-level keys ({"b":{"c":1}} with {"b":{"d":2}} gives
  // {"b":{"d":2}}). A non-object old value is dropped, and a non-object update replaces the whole
  // value.
  const Case cases[] = {
      {ChannelReducer::kReplace, "1", "null", "null"},
      {ChannelReducer::kReplace, "", "[1]", "[1]"},
      {ChannelReducer::kReplace, "[1]", "[2]", "[2]"},
      {ChannelReducer::kAppend, "null", "3", "[3]"},
      {ChannelReducer::kAppend, "", "3", "[3]"},
      {ChannelReducer::kAppend, "", "[]", "[]"},
      {ChannelReducer::kAppend, "[1]", "[2,3]", "[1,2,3]"},
      {ChannelReducer::kAppend, "[1]", "[[2]]", "[1,[2]]"},
      {ChannelReducer::kAppend, "\"x\"", "\"y\"", R"(["x","y"])"},
      {ChannelReducer::kAppend, "[1]", "null", "[1,null]"},
      {ChannelReducer::kAppend, R"({"a":1})", "2", R"([{"a":1},2])"},
      {ChannelReducer::kAppend, "false", "[true]", "[false,true]"},
      {ChannelReducer::kMerge, R"({"a":1,"b":{"c":1}})", R"({"b":{"d":2}})",
       R"({"a":1,"b":{"d":2}})"},
      {ChannelReducer::kMerge, R"({"b":1})", R"({"a":2})", R"({"a":2,"b":1})"},
      {ChannelReducer::kMerge, "7", R"({"a":1})", R"({"a":1})"},
      {ChannelReducer::kMerge, "", R"({"a":1})", R"({"a":1})"},
      {ChannelReducer::kMerge, "null", "{}", "{}"},
      {ChannelReducer::kMerge, R"({"a":1})", "5", "5"},
      {ChannelReducer::kMerge, R"({"a":1})", "null", "null"},
  };
  for (const Case& c : cases) {
    // "ch" is declared with the case's reducer and no default. "other" is an undeclared bystander
    // that must stay 0.
    const ChannelDefinitions definitions{{"ch", ChannelDefinition{"json", c.reducer, {}}}};
    json::Object channels{{"other", 0}};
    if (!c.old.empty()) channels.set("ch", parsed(c.old));
    apply_update(definitions, channels, json::Object{{"ch", parsed(c.added)}});
    EXPECT_EQ(json::to_string(channels), R"({"ch":)" + c.result + R"(,"other":0})")
        << graph::name_of(c.reducer) << " of " << c.added << " on " << c.old;
  }
}

// A list that only the channels hold grows where it is; one that a copy
// (a checkpoint, a handler's input) also holds is copied, the copy untouched.
TEST(ApplyUpdate, AnAppendGrowsAListInPlaceOnlyWhenNoOneElseHoldsIt) {
  const ChannelDefinitions definitions{
      {"log", ChannelDefinition{"list", ChannelReducer::kAppend, {}}}};
  for (const bool held : {false, true}) {
    json::Object channels{{"log", parsed("[1,2]")}};
    const json::Object before = held ? channels : json::Object{};
    // The const lookup records where the stored list lives without reaching it through a non-const
    // path.
    const json::Array* list = &std::as_const(channels).find("log")->as_array();
    apply_update(definitions, channels, object(R"({"log":[3]})"));
    EXPECT_EQ(json::to_string(channels), R"({"log":[1,2,3]})") << held;
    // The address stays the same only when no copy held the list.
    EXPECT_EQ(&std::as_const(channels).find("log")->as_array() == list, !held) << held;
    EXPECT_EQ(json::to_string(before), held ? R"({"log":[1,2]})" : "{}");
  }
}

TEST(ApplyUpdate, UndeclaredChannelsAreReplaced) {
  json::Object channels;
  // Without a definition the second update replaces the first, giving [1] and not [1,1].
  for (int i = 0; i < 2; ++i) apply_update({}, channels, object(R"({"z":[1]})"));
  EXPECT_EQ(json::to_string(channels), R"({"z":[1]})");
}

TEST(ApplyUpdate, EntriesOfOneUpdateUseTheirOwnReducers) {
  const ChannelDefinitions definitions{
      {"log", ChannelDefinition{"list", ChannelReducer::kAppend, {}}},
      {"info", ChannelDefinition{"map", ChannelReducer::kMerge, {}}},
  };
  json::Object channels = object(R"({"info":{"a":1},"last":0,"log":[1]})");
  // In one update, "info" merges, the undeclared "last" is replaced, and "log" appends the scalar
  // 2.
  apply_update(definitions, channels, object(R"({"info":{"b":2},"last":5,"log":2})"));
  EXPECT_EQ(json::to_string(channels), R"({"info":{"a":1,"b":2},"last":5,"log":[1,2]})");

  // An empty update leaves every channel as it was.
  apply_update(definitions, channels, {});
  EXPECT_EQ(json::to_string(channels), R"({"info":{"a":1,"b":2},"last":5,"log":[1,2]})");
}

TEST(ApplyUpdate, ABoundMergeTakesThePlaceOfTheDeclaredReducer) {
  const ChannelDefinitions definitions{
      {"log", ChannelDefinition{"list", ChannelReducer::kAppend, {}}}};
  std::vector<std::string> seen;
  // The bound reducer sees the current value, null on the first call, along with the given value,
  // and its result is stored as it stands.
  const Reducers bound{{"log", [&](const json::Value& current, const json::Value& given) {
                          seen.push_back(json::to_string(current) + " " + json::to_string(given));
                          return json::Value(json::Array{given});
                        }}};
  graph::GraphState state;
  merge_update(definitions, state, object(R"({"log":1})"), bound);
  // A saved count is set so that the next merge can be shown to reset the version record to its
  // default.
  state.channel_versions["log"].saved = 4;
  merge_update(definitions, state, object(R"({"log":2})"), bound);
  EXPECT_EQ(json::to_string(state.channels), R"({"log":[2]})");
  EXPECT_EQ(seen, (std::vector<std::string>{"null 1", "[1] 2"}));
  // What the merge made is saved whole, not as what it added to a list.
  EXPECT_EQ(state.channel_versions["log"], graph::ChannelVersion{});
  // Nor is it checked against the declared type: the merge says what it holds.
  const ChannelDefinitions typed{
      {"log", ChannelDefinition{"integer", ChannelReducer::kReplace, {}}}};
  // With a bound reducer for 'log', the declared integer type is not checked. Without one, the
  // string is reported.
  EXPECT_EQ(type_mismatch(typed, object(R"({"log":"x"})"), bound), std::nullopt);
  EXPECT_EQ(type_mismatch(typed, object(R"({"log":"x"})")),
            "channel 'log' expects integer, got string");
}

TEST(BuildInitialChannels, InputThenDefaultThenNullAndUndeclaredInputKept) {
  const ChannelDefinitions definitions{
      {"a", ChannelDefinition{"int", ChannelReducer::kReplace, json::Value(1)}},
      {"b", ChannelDefinition{"int", ChannelReducer::kAppend, std::nullopt}},
      {"n", ChannelDefinition{"any", ChannelReducer::kReplace, json::Value()}},
  };
  struct Case {
    std::string input;
    std::string channels;
  };
  // An input value wins, even null over the default 1. Without input, the default applies, and a
  // channel with no default or a null default gets null. Undeclared input keys such as "c" and "0"
  // are kept.
  const Case cases[] = {
      {R"({"a":5,"c":true})", R"({"a":5,"b":null,"c":true,"n":null})"},
      {R"({"a":null})", R"({"a":null,"b":null,"n":null})"},
      {"{}", R"({"a":1,"b":null,"n":null})"},
      {R"({"0":[],"b":[2]})", R"({"0":[],"a":1,"b":[2],"n":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_string(build_initial_channels(definitions, object(c.input))), c.channels)
        << c.input;
  }
}

}  // namespace
}  // namespace quennal::runtime
