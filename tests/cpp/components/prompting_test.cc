/*
 * Tests the prompting components through the shared fixture. build_error gives the first build
 * problem for a kind and params, or "built" on success. expect_runs builds a kind and checks each
 * (params, channels, expected update) triple. The build table walks each kind's parameters in the
 * order they are read, so the earliest bad or missing one is the one reported. Runtime tests cover
 * template rendering, chat message assembly, answers with numbered sources, taking the first JSON
 * value out of text, type and key validation, path mapping and final-marker extraction.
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

// Several cases carry more than one bad param to show which is read first. systemFrom is reported
// before messages, and a message with a bad content and a null contentFrom needs one of the two. A
// non-string entry in requiredKeys gets the general array message rather than an entry index. A
// null requiredKeys builds.
TEST(PromptingBuildTest, FirstProblemInReadingOrder) {
  struct BuildCase {
    std::string kind, params, message;
  };
  const std::vector<BuildCase> cases = {
      {"promptBuilder", R"({"into": "p"})",
       "component promptBuilder: missing required param `template`"},
      {"chatMessageBuilder", R"({"into": "m", "systemFrom": 1, "messages": 5})",
       "component chatMessageBuilder: param `systemFrom` is invalid: expected a string"},
      {"chatMessageBuilder", R"({"into": "m"})",
       "component chatMessageBuilder: missing required param `messages`"},
      {"chatMessageBuilder", R"({"into": "m", "messages": null})",
       "component chatMessageBuilder: param `messages` is invalid: expected an array of { role, "
       "content|contentFrom }"},
      {"chatMessageBuilder",
       R"({"into": "m", "messages": [{"role": "user", "content": "x"}, "hi"]})",
       "component chatMessageBuilder: param `messages` is invalid: message 1 is missing a string "
       "`role`"},
      {"chatMessageBuilder", R"({"into": "m", "messages": [{"role": "tool", "content": "x"}]})",
       "component chatMessageBuilder: param `messages` is invalid: message 0 has unknown role "
       "`tool`"},
      {"chatMessageBuilder",
       R"({"into": "m", "messages": [{"role": "user", "content": 3, "contentFrom": null}]})",
       "component chatMessageBuilder: param `messages` is invalid: message 0 needs `content` or "
       "`contentFrom`"},
      {"answerBuilder", R"({"from": "a", "into": "b", "contextFrom": "c", "template": false})",
       "component answerBuilder: param `template` is invalid: expected a string"},
      {"outputParser", R"({"from": "a"})", "component outputParser: missing required param `into`"},
      {"jsonValidator", R"({"from": "a", "okInto": "o"})",
       "component jsonValidator: missing required param `errorsInto`"},
      {"jsonValidator", R"({"from": "a", "okInto": "o", "errorsInto": "e", "requiredKeys": "k"})",
       "component jsonValidator: param `requiredKeys` is invalid: expected an array of strings"},
      {"jsonValidator",
       R"({"from": "a", "okInto": "o", "errorsInto": "e", "requiredKeys": ["a", 1]})",
       "component jsonValidator: param `requiredKeys` is invalid: expected an array of strings"},
      {"jsonValidator", R"({"from": "a", "okInto": "o", "errorsInto": "e", "requiredKeys": null})",
       "built"},
      {"fieldMapper", R"({"from": "a", "into": "b"})",
       "component fieldMapper: missing required param `mapping`"},
      {"fieldMapper", R"({"from": "a", "into": "b", "mapping": null})",
       "component fieldMapper: param `mapping` is invalid: expected an object of { outKey: "
       "inKeyPath }"},
      {"fieldMapper", R"({"from": "a", "into": "b", "mapping": {"z": 1, "b": "x", "c": null}})",
       "component fieldMapper: param `mapping` is invalid: value for `c` must be a string path"},
      {"fieldExtractor", R"({"from": "a", "into": "b", "path": "x", "finalOnly": "yes"})",
       "component fieldExtractor: param `finalOnly` is invalid: expected a boolean"},
  };
  // Streaming params names the failing row, since one test runs the whole table.
  for (const BuildCase& c : cases) EXPECT_EQ(build_error(c.kind, c.params), c.message) << c.params;
}

TEST(PromptBuilderTest, RendersOverTheChannels) {
  // Non-string channel values render as compact JSON and a missing channel renders as empty.
  // Spaces inside the braces are allowed, and an unclosed trailing pair of braces is left as
  // literal text.
  expect_runs("promptBuilder", {{R"({"template": "Context: {{docs}}", "into": "p"})",
                                 R"({"docs": ["a","b"]})", R"({"p":"Context: [\"a\",\"b\"]"})"},
                                {R"({"template": "Q: {{ question }}! {{missing}}{{", "into": "p"})",
                                 R"({"question": "why"})", R"({"p":"Q: why! {{"})"}});
}

// The shared messages list holds a templated user message and an assistant message taken from the
// prev channel. A missing prev gives empty content, an object prev is written as its JSON text,
// and a number in q renders as "1".
TEST(ChatMessageBuilderTest, BuildsMessagesInOrder) {
  const std::string messages =
      R"("messages": [{"role": "user", "content": "Q: {{q}}"}, {"role": "assistant", "contentFrom": "prev"}])";
  expect_runs(
      "chatMessageBuilder",
      {{"{\"into\": \"m\", " + messages + "}", R"({"q": "hi"})",
        R"({"m":[{"content":"Q: hi","role":"user"},{"content":"","role":"assistant"}]})"},
       // The system message comes first, and only when its text is not empty.
       {"{\"into\": \"m\", \"systemFrom\": \"sys\", " + messages + "}",
        R"({"q": 1, "prev": {"a": 2}, "sys": "Be brief"})",
        R"({"m":[{"content":"Be brief","role":"system"},{"content":"Q: 1","role":"user"},{"content":"{\"a\":2}","role":"assistant"}]})"},
       {"{\"into\": \"m\", \"systemFrom\": \"sys\", " + messages + "}", R"({"sys": ""})",
        R"({"m":[{"content":"Q: ","role":"user"},{"content":"","role":"assistant"}]})"},
       // content wins over contentFrom; a non-string content is ignored.
       {R"({"into": "m", "messages": [{"role": "system", "content": "c", "contentFrom": "x"},
                                      {"role": "user", "content": 5, "contentFrom": "x"}]})",
        R"({"x": "from x"})",
        R"({"m":[{"content":"c","role":"system"},{"content":"from x","role":"user"}]})"}});
}

TEST(AnswerBuilderTest, AnswerWithSources) {
  // Each context item becomes a numbered line. An object with a string id gives "id: content", and
  // a bare string stands alone. A non-string id is left out, non-string content is shown as JSON,
  // and null content is empty. An empty or non-array context gives the answer alone. Without
  // contextFrom no sources are added, and a missing answer channel gives "".
  expect_runs(
      "answerBuilder",
      {{R"({"from": "a", "into": "out", "contextFrom": "ctx"})",
        R"({"a": 42, "ctx": [{"id": "d1", "content": "x"}, "y", {"id": 3, "content": ["z"]}, {"content": null}]})",
        R"({"out":"42\n\nSources:\n[1] d1: x\n[2] y\n[3] [\"z\"]\n[4] "})"},
       {R"({"from": "a", "into": "out", "contextFrom": "ctx"})", R"({"a": "yes", "ctx": []})",
        R"({"out":"yes"})"},
       {R"({"from": "a", "into": "out", "contextFrom": "ctx"})", R"({"a": "yes", "ctx": "d1"})",
        R"({"out":"yes"})"},
       {R"({"from": "a", "into": "out"})", R"({"ctx": [1]})", R"({"out":""})"},
       // The template sees only answer and citations.
       {R"({"from": "a", "into": "out", "contextFrom": "ctx", "template": "{{answer}} ({{citations}}) {{from}}{{a}}"})",
        R"({"a": "yes", "ctx": [{"id": "d", "content": "c"}]})", R"({"out":"yes ([1] d: c) "})"}});
}

TEST(OutputParserTest, FirstOpenerOnly) {
  // Parsing starts at the first { or [ in the text and takes its matching close, skipping brackets
  // inside strings and escaped quotes. If that span is not valid JSON or never closes, the result
  // is null, even when a later span would parse.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(Result: {"a": "}", "b": [1]} trailing)", R"({"a":"}","b":[1]})"},
      {R"(x {not json} {"a":1})", "null"},
      {R"([1, {"a": 2}])", R"([1,{"a":2}])"},
      {R"({"a": [})", "null"},
      {R"(say [ "]", "\"]" ] done)", R"(["]","\"]"])"},
      {R"(only {"a": {"b": 1})", "null"},  // never closes
      {"no brackets", "null"},
      {R"(ids: {"x": "[ok"} [1])", R"({"x":"[ok"})"},
  };
  for (const auto& [text, value] : cases) {
    // The text goes into the t channel through a JSON object, so quotes and backslashes in it are
    // escaped when the channels are serialised.
    json::Object channels{{"t", text}};
    EXPECT_EQ(run("outputParser", R"({"from": "t", "into": "v"})",
                  json::to_string(json::Value(channels))),
              R"({"v":)" + value + "}")
        << text;
  }
  // With no channels at all, the missing from channel also yields null.
  EXPECT_EQ(run("outputParser", R"({"from": "t", "into": "v"})"), R"({"v":null})");
}

TEST(JsonValidatorTest, TypeAndRequiredKeys) {
  const std::string errors_of = R"({"from": "v", "okInto": "ok", "errorsInto": "errors", )";
  // ok is true only when errors is empty. The required-key check needs an object whatever
  // expectType says. A missing channel is checked as null, so both errors are listed, type first.
  // The integer 1 reports as number, so expectType integer fails. A present key with a null value
  // counts as present, and a null expectType skips the type check.
  expect_runs(
      "jsonValidator",
      {{errors_of + R"("expectType": "object", "requiredKeys": ["a", "b"]})",
        R"({"v": {"a": null}})", R"({"errors":["missing required key `b`"],"ok":false})"},
       {errors_of + R"("requiredKeys": ["a"]})", R"({"v": "s"})",
        R"({"errors":["expected an object to check required keys"],"ok":false})"},
       {errors_of + R"("expectType": "string", "requiredKeys": ["a"]})", R"({"v": "s"})",
        R"({"errors":["expected an object to check required keys"],"ok":false})"},
       {errors_of + R"("expectType": "array", "requiredKeys": ["a"]})", R"({})",
        R"({"errors":["expected type `array` but got `null`","expected an object to check required keys"],"ok":false})"},
       {errors_of + R"("expectType": "number"})", R"({"v": 2.5})", R"({"errors":[],"ok":true})"},
       {errors_of + R"("expectType": "boolean"})", R"({"v": [true]})",
        R"({"errors":["expected type `boolean` but got `array`"],"ok":false})"},
       {errors_of + R"("expectType": "integer"})", R"({"v": 1})",
        R"({"errors":["expected type `integer` but got `number`"],"ok":false})"},
       {errors_of + R"("expectType": null})", R"({"v": null})", R"({"errors":[],"ok":true})"}});
}

TEST(FieldMapperTest, CopiesPathsIntoOutputKeys) {
  // Paths are dot-separated keys into the from value. A path that does not resolve writes null,
  // and a path to an object copies the whole object. A non-object or missing source still gives
  // one entry per mapping key.
  expect_runs(
      "fieldMapper",
      {{R"({"from": "doc", "into": "out", "mapping": {"title": "meta.title", "missing": "x.y", "all": "meta"}})",
        R"({"doc": {"meta": {"title": "T"}}})",
        R"({"out":{"all":{"title":"T"},"missing":null,"title":"T"}})"},
       {R"({"from": "doc", "into": "out", "mapping": {}})", R"({"doc": 1})", R"({"out":{}})"},
       {R"({"from": "doc", "into": "out", "mapping": {"n": "a"}})", R"({})",
        R"({"out":{"n":null}})"}});
}

TEST(FieldExtractorTest, PathThenFinalMarker) {
  const std::string final_only = R"({"from": "r", "into": "out", "finalOnly": true})";
  // With finalOnly, the text after the last case-insensitive "final:" is returned trimmed of
  // spaces, tabs and newlines. Text without the marker comes back untrimmed, and non-string values
  // pass through. Without finalOnly the marker is not looked for. path is resolved before the
  // marker search, and a missing path or channel gives null.
  expect_runs("fieldExtractor",
              {{final_only, R"({"r": "thinking... FINAL: no final: yes "})", R"({"out":"yes"})"},
               {final_only, R"({"r": " no marker "})", R"({"out":" no marker "})"},
               {final_only, R"({"r": {"final:": 1}})", R"({"out":{"final:":1}})"},
               {R"({"from": "r", "into": "out"})", R"({"r": "final: x"})", R"({"out":"final: x"})"},
               {R"({"from": "r", "into": "out", "path": "a.b", "finalOnly": true})",
                R"({"r": {"a": {"b": "so final:\t42\n"}}})", R"({"out":"42"})"},
               {R"({"from": "r", "into": "out", "path": "a.c"})", R"({"r": {"a": {"b": 1}}})",
                R"({"out":null})"},
               {R"({"from": "r", "into": "out"})", R"({})", R"({"out":null})"}});
}

}  // namespace
}  // namespace quennal::components
