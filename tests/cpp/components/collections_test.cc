/*
 * Checks the collection component kinds through the fixture. Each build case compares the first
 * error message produced from a JSON parameter text, or "built". Each run case builds the handler,
 * runs it once on JSON channels and compares the compact JSON update. The tables fix which problem
 * is reported first and how missing paths, key texts and channel order shape the output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixture.h"

namespace quennal::components {
namespace {

using testing::build_error;
using testing::expect_runs;
using testing::run;

TEST(CollectionsBuildTest, FirstProblemInReadingOrder) {
  // An unclosed object; each case appends the op and value that close it.
  const std::string filter = R"({"from": "in", "into": "out", "field": "f", )";
  struct BuildCase {
    std::string kind, params, message;
  };
  // A missing `field` is reported before a missing `value`, and "like" gives the same error with
  // or without a value, so the op is checked before the value. A null `value` counts as missing,
  // while a null `fromChannels` is reported as invalid. exists and absent build without a value,
  // and absent accepts one. Entry numbers count from 0, and mode names are case-sensitive.
  const std::vector<BuildCase> cases = {
      {"metadataFilter", R"({"from": "in", "into": "out", "op": "equals"})",
       "component metadataFilter: missing required param `field`"},
      {"metadataFilter", filter + R"("op": "like", "value": 1})",
       "component metadataFilter: param `op` is invalid: unknown op `like`"},
      {"metadataFilter", filter + R"("op": "like"})",
       "component metadataFilter: param `op` is invalid: unknown op `like`"},
      {"metadataFilter", filter + R"("op": "equals"})",
       "component metadataFilter: missing required param `value`"},
      {"metadataFilter", filter + R"("op": "contains", "value": null})",
       "component metadataFilter: missing required param `value`"},
      {"metadataFilter", filter + R"("op": "gt", "value": "5"})",
       "component metadataFilter: param `value` is invalid: numeric op requires a numeric value"},
      {"metadataFilter", filter + R"("op": "exists"})", "built"},
      {"metadataFilter", filter + R"("op": "absent", "value": "anything"})", "built"},
      {"deduplicator", R"({"from": "in", "into": "out", "key": 1})",
       "component deduplicator: param `key` is invalid: expected a string"},
      {"documentJoiner", R"({"into": "out", "dedupeBy": "id"})",
       "component documentJoiner: missing required param `fromChannels`"},
      {"documentJoiner", R"({"into": "out", "fromChannels": null})",
       "component documentJoiner: param `fromChannels` is invalid: expected an array of channel "
       "names"},
      {"documentJoiner", R"({"into": "out", "fromChannels": ["a", {}]})",
       "component documentJoiner: param `fromChannels` is invalid: entry 1 is not a string"},
      {"listJoiner", R"({"into": "out", "mode": "Concat"})",
       R"(component listJoiner: param `mode` is invalid: expected "concat", "union" or "interleave", got "Concat")"},
      {"listJoiner", R"({"into": "out", "mode": "union", "fromChannels": "a"})",
       "component listJoiner: param `fromChannels` is invalid: expected an array of strings"},
      {"documentWriter", R"({"into": "out", "store": "s"})",
       "component documentWriter: missing required param `from`"},
      {"documentWriter", R"({"from": "in", "into": "out", "store": 2})",
       "component documentWriter: param `store` is invalid: expected a string"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(build_error(c.kind, c.params), c.message) << c.params;
}

TEST(MetadataFilterTest, KeepsItemsWhosePathPasses) {
  const std::string items =
      R"({"in": [{"metadata": {"lang": "en"}}, {"metadata": {}}, {"lang": "en"}, "en", {"metadata": {"lang": "de"}}]})";
  const std::string scores =
      R"({"in": [{"score": 0.4}, {"score": 0.5}, {"score": "0.9"}, {"score": 1}, {"score": 1.0}]})";
  // An empty value leaves the "value" key out entirely, as exists and absent need.
  auto params = [](std::string field, std::string op, std::string value) {
    return R"({"from": "in", "into": "out", "field": ")" + field + R"(", "op": ")" + op + "\"" +
           (value.empty() ? "" : ", \"value\": " + value) + "}";
  };
  // notEquals and absent keep items where the path does not resolve, including the bare string
  // "en". contains matches on the found value's text, so the object {"lang":"de"} holds "de".
  // Numeric ops skip the string "0.9", and a channel that is not a list yields an empty list.
  expect_runs(
      "metadataFilter",
      {{params("metadata.lang", "equals", R"("en")"), items,
        R"({"out":[{"metadata":{"lang":"en"}}]})"},
       {params("metadata.lang", "notEquals", R"("en")"), items,
        R"({"out":[{"metadata":{}},{"lang":"en"},"en",{"metadata":{"lang":"de"}}]})"},
       {params("metadata", "exists", ""), items,
        R"({"out":[{"metadata":{"lang":"en"}},{"metadata":{}},{"metadata":{"lang":"de"}}]})"},
       {params("metadata.lang", "absent", ""), items,
        R"({"out":[{"metadata":{}},{"lang":"en"},"en"]})"},
       {params("metadata", "contains", R"("de")"), items,
        R"({"out":[{"metadata":{"lang":"de"}}]})"},
       {params("score", "gte", "0.5"), scores,
        R"({"out":[{"score":0.5},{"score":1},{"score":1.0}]})"},
       {params("score", "lt", "1"), scores, R"({"out":[{"score":0.4},{"score":0.5}]})"},
       // Texts compare: "1" is not "1.0".
       {params("score", "equals", "1"), scores, R"({"out":[{"score":1}]})"},
       {params("score", "exists", ""), R"({"in": "not a list"})", R"({"out":[]})"}});
}

// Keys compare as text: number 1 and string "1" collide, and items without the key use their whole
// text. 2.0 stays apart from 2, while null and "" share the empty text. A missing channel gives an
// empty list.
TEST(DeduplicatorTest, FirstItemPerKeyText) {
  expect_runs(
      "deduplicator",
      {{R"({"from": "in", "into": "out", "key": "id"})",
        R"({"in": [{"id": 1, "v": "a"}, {"id": 1, "v": "b"}, {"v": "c"}, {"id": "1"}, {"v": "c"}]})",
        R"({"out":[{"id":1,"v":"a"},{"v":"c"}]})"},
       {R"({"from": "in", "into": "out"})",
        R"({"in": [2, "2", 2.0, {"a": 1}, {"a": 1}, null, ""]})",
        R"({"out":[2,2.0,{"a":1},null]})"},
       {R"({"from": "in", "into": "out"})", R"({})", R"({"out":[]})"}});
}

// Interleave takes one item from each list in turn and skips non-lists: with b, s, a and c the
// rounds give "a",1,2, then 2,"2", then 3. Union drops "2" after 2 by text, and concat skips the
// missing channel. With no mode, listing b twice repeats its item.
TEST(JoinersTest, CombineChannelsInOrder) {
  const std::string lists = R"({"a": [1, 2, 3], "b": ["a"], "c": [2, "2"], "s": "skip me"})";
  auto list_joiner = [](std::string mode, std::string channels) {
    return R"({"into": "out", "mode": ")" + mode + R"(", "fromChannels": )" + channels + "}";
  };
  expect_runs(
      "listJoiner",
      {{list_joiner("interleave", R"(["a", "b"])"), lists, R"({"out":[1,"a",2,3]})"},
       {list_joiner("interleave", R"(["b", "s", "a", "c"])"), lists,
        R"({"out":["a",1,2,2,"2",3]})"},
       {list_joiner("union", R"(["c", "a"])"), lists, R"({"out":[2,1,3]})"},
       {list_joiner("concat", R"(["a", "missing", "c"])"), lists, R"({"out":[1,2,3,2,"2"]})"},
       {R"({"into": "out", "fromChannels": ["b", "b"]})", lists, R"({"out":["a","a"]})"}});
  // Without dedupeBy the joiner concatenates in channel order and skips the non-list s. With
  // dedupeBy, the second {"id":1} is dropped, and {"n":3} stays because it lacks the key.
  expect_runs("documentJoiner",
              {{R"({"into": "out", "fromChannels": ["x", "s", "y"]})",
                R"({"x": [{"id": 1}], "y": [{"id": 1, "n": 2}], "s": "a"})",
                R"({"out":[{"id":1},{"id":1,"n":2}]})"},
               {R"({"into": "out", "dedupeBy": "id", "fromChannels": ["x", "y"]})",
                R"({"x": [{"id": 1}], "y": [{"id": 1, "n": 2}, {"n": 3}]})",
                R"({"out":[{"id":1},{"n":3}]})"}});
}

// The new list is appended after the stored one. Duplicates stay unless dedupeBy is set, and then
// the stored item wins. With store "old" the base is old's list, so docs' own [0] is gone. With no
// new channel, docs is unchanged.
TEST(DocumentWriterTest, AppendsToTheStoredCollection) {
  const std::string params = R"({"from": "new", "into": "docs"})";
  const std::string deduped = R"({"from": "new", "into": "docs", "dedupeBy": "id"})";
  expect_runs("documentWriter",
              {{params, R"({"new": [{"id": "x"}]})", R"({"docs":[{"id":"x"}]})"},
               {params, R"({"new": [{"id": "x"}], "docs": [{"id": "x"}]})",
                R"({"docs":[{"id":"x"},{"id":"x"}]})"},
               {deduped, R"({"new": [{"id": "x", "v": 2}], "docs": [{"id": "x", "v": 1}]})",
                R"({"docs":[{"id":"x","v":1}]})"},
               {R"({"from": "new", "into": "docs", "store": "old"})",
                R"({"new": [2], "old": [1], "docs": [0]})", R"({"docs":[1,2]})"},
               {params, R"({"docs": [1]})", R"({"docs":[1]})"}});
}

}  // namespace
}  // namespace quennal::components
