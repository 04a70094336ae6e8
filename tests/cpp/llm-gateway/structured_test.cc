// Structured answers on each service's wire: the response_format of the
// OpenAI-compatible services, the answer tool of Anthropic, and which
// schemas strict mode may be asked for.
#include "llm-gateway/structured.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"

namespace quennal::llm {
namespace {

json::Value value(std::string_view text) { return *json::parse(text); }

// Each case pairs a schema with whether fits_strict_mode accepts it. The accepted ones are closed
// objects whose listed properties are all required, nested objects included. Each rejected one
// breaks a single rule: an open root, an optional property, an array root, an anyOf root, an open
// nested object, a minLength keyword, or the boolean schema true.
TEST(StrictModeTest, OnlySchemasInsideItsRulesAskForIt) {
  struct Case {
    std::string_view schema;
    bool strict;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"],)"
       R"("additionalProperties":false})",
       true},
      {R"({"type":"object","additionalProperties":false})", true},
      {R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"object",)"
       R"("properties":{"t":{"enum":["a","b"]}},"required":["t"],"additionalProperties":false}}},)"
       R"("required":["tags"],"additionalProperties":false})",
       true},
      // An open object, an optional property, a root that is no object.
      {R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})", false},
      {R"({"type":"object","properties":{"n":{},"m":{}},"required":["n"],)"
       R"("additionalProperties":false})",
       false},
      {R"({"type":"array","items":{"type":"integer"}})", false},
      {R"({"anyOf":[{"type":"object","additionalProperties":false}]})", false},
      // A nested object that is open, a keyword strict mode does not read.
      {R"({"type":"object","properties":{"o":{"type":"object"}},"required":["o"],)"
       R"("additionalProperties":false})",
       false},
      {R"({"type":"object","properties":{"s":{"type":"string","minLength":1}},)"
       R"("required":["s"],"additionalProperties":false})",
       false},
      {"true", false},
  };
  // The schema text goes into the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(fits_strict_mode(value(c.schema)), c.strict) << c.schema;
}

// Builds chains of closed objects, each one holding the next under the required property "o". A
// chain of ten is accepted and a chain of eleven is refused, which pins the depth limit between
// those two.
TEST(StrictModeTest, ObjectsNestedTooDeepAreSentWithoutIt) {
  auto nested = [](int depth) {
    std::string schema = R"({"type":"object","additionalProperties":false})";
    // The loop runs depth - 1 times, so depth 1 is the bare innermost object and depth 3 wraps it
    // twice.
    for (int i = 1; i < depth; ++i) {
      schema = R"({"type":"object","properties":{"o":)" + schema +
               R"(},"required":["o"],"additionalProperties":false})";
    }
    return value(schema);
  };
  EXPECT_TRUE(fits_strict_mode(nested(10)));
  EXPECT_FALSE(fits_strict_mode(nested(11)));
}

// The OpenAI-compatible services: the body's response_format for a schema.
class ScriptedPort final : public OpenAiCompatiblePort {
 public:
  // Holds a reference to the caller's optional, so that optional must outlive the port.
  explicit ScriptedPort(std::optional<json::Value>& sent) : sent_(sent) {}
  // Stores the body it was given and answers with a fixed chat response whose content is "{}". Any
  // request therefore completes, whatever it asked for.
  std::expected<OpenAiChatResponse, LlmError> send(json::Value body) const override {
    sent_ = std::move(body);
    return *read_chat_response(R"({"choices":[{"message":{"content":"{}"}}]})");
  }

 private:
  std::optional<json::Value>& sent_;
};

// Runs one complete call through an adapter backed by ScriptedPort. It returns the response_format
// of the recorded body as serialized text, or "" when nothing was sent or the body has no
// response_format.
std::string response_format_sent(LlmProvider provider, std::string_view schema) {
  std::optional<json::Value> sent;
  OpenAiCompatibleAdapter adapter(provider, "m", std::make_unique<ScriptedPort>(sent));
  LlmRequest request{.provider = provider, .model = "m", .response_schema = value(schema)};
  // EXPECT rather than ASSERT, because this helper returns a value; a failed call falls through to
  // the empty-string result.
  EXPECT_TRUE(adapter.complete(std::move(request)));
  const json::Value* format = sent ? sent->as_object().find("response_format") : nullptr;
  return format != nullptr ? json::to_string(*format) : "";
}

TEST(OpenAiCompatibleStructuredTest, TheSchemaGoesAsAJsonSchemaResponseFormat) {
  // The keys are written in the order the serialized output carries them, so kClosed can be pasted
  // into the expected texts unchanged.
  constexpr std::string_view kClosed =
      R"({"additionalProperties":false,"properties":{"n":{"type":"integer"}},"required":["n"],)"
      R"("type":"object"})";
  constexpr std::string_view kOpen = R"({"type":"object"})";
  struct Case {
    LlmProvider provider;
    std::string_view schema;
    std::string format;
  };
  // OpenAI and Mistral get "strict":true for the closed schema. The open schema gets no strict key
  // at all, not false. Ollama gets no strict key even for the closed schema.
  const Case cases[] = {
      {LlmProvider::kOpenai, kClosed,
       R"({"json_schema":{"name":"answer","schema":)" + std::string(kClosed) +
           R"(,"strict":true},"type":"json_schema"})"},
      {LlmProvider::kMistral, kClosed,
       R"({"json_schema":{"name":"answer","schema":)" + std::string(kClosed) +
           R"(,"strict":true},"type":"json_schema"})"},
      {LlmProvider::kOpenai, kOpen,
       R"({"json_schema":{"name":"answer","schema":{"type":"object"}},"type":"json_schema"})"},
      // Ollama reads no strict flag; its grammar holds the answer to the schema.
      {LlmProvider::kOllama, kClosed,
       R"({"json_schema":{"name":"answer","schema":)" + std::string(kClosed) +
           R"(},"type":"json_schema"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(response_format_sent(c.provider, c.schema), c.format) << name_of(c.provider);
  }
  // A request with no response_schema must leave response_format out of the body entirely.
  std::optional<json::Value> sent;
  OpenAiCompatibleAdapter adapter(LlmProvider::kOpenai, "m", std::make_unique<ScriptedPort>(sent));
  // ASSERT stops the test here if the call fails, before sent is dereferenced below.
  ASSERT_TRUE(adapter.complete(LlmRequest{.provider = LlmProvider::kOpenai, .model = "m"}));
  EXPECT_FALSE(sent->as_object().contains("response_format"));
}

// Anthropic: the answer tool, tool_choice, and the answer read back.
class AnthropicScript final : public AnthropicPort {
 public:
  // Stores the create params in the caller's optional, which must outlive this object.
  AnthropicScript(std::optional<AnthropicCreateParams>& sent, std::string reply)
      : sent_(sent), reply_(std::move(reply)) {}
  // Returns the scripted reply parsed as a raw response. The parse result is dereferenced, so the
  // reply text must parse.
  std::expected<AnthropicRawResponse, LlmError> create(
      AnthropicCreateParams params) const override {
    sent_ = std::move(params);
    return *read_raw_response(reply_);
  }

 private:
  std::optional<AnthropicCreateParams>& sent_;
  std::string reply_;
};

// The request body that the recorded params produce, parsed back into JSON, kept beside the
// adapter's result.
struct AnthropicExchange {
  json::Value body;
  LlmResult result;
};

// Wraps content, a JSON array of content blocks, into a reply with stop_reason tool_use and one
// token each way. It runs one complete call and rebuilds the body from the recorded params with
// write_create_body. The body stays a default json::Value when nothing was sent.
AnthropicExchange anthropic_exchange(LlmRequest request, std::string_view content) {
  std::optional<AnthropicCreateParams> sent;
  AnthropicAdapter adapter("claude-sonnet-4-6",
                           std::make_unique<AnthropicScript>(
                               sent, R"({"content":)" + std::string(content) +
                                         R"(,"stop_reason":"tool_use",)"
                                         R"("usage":{"input_tokens":1,"output_tokens":1}})"));
  LlmResult result = adapter.complete(std::move(request));
  return {sent ? value(write_create_body(*sent)) : json::Value(), std::move(result)};
}

// One user message "u" and the given schema. Leaving tools empty means the request carries no
// tools of its own.
LlmRequest anthropic_request(std::string_view schema,
                             std::optional<std::vector<LlmToolDef>> tools = {}) {
  return {.provider = LlmProvider::kAnthropic,
          .model = "claude-sonnet-4-6",
          .messages = {{"user", "u"}},
          .tools = std::move(tools),
          .response_schema = value(schema)};
}

// With no tools of the request's own, tool_choice names "answer", so the model must call that
// tool. The schema goes in unchanged as input_schema, beside a cache_control marker. The "Here:"
// text block is left out: the content is the tool's input serialized, and tool_calls stays empty.
TEST(AnthropicStructuredTest, AloneTheAnswerToolIsForcedAndItsInputIsTheAnswer) {
  AnthropicExchange out =
      anthropic_exchange(anthropic_request(R"({"type":"object","required":["n"]})"),
                         R"([{"type":"text","text":"Here:"},)"
                         R"({"type":"tool_use","id":"a1","name":"answer","input":{"n":3}}])");
  const json::Object& body = out.body.as_object();
  EXPECT_EQ(json::to_string(*body.find("tool_choice")), R"({"name":"answer","type":"tool"})");
  EXPECT_EQ(json::to_string(*body.find("tools")),
            R"([{"cache_control":{"type":"ephemeral"},"description":"Give your final answer: )"
            R"(call this tool once, with the answer as its input.","input_schema":)"
            R"({"required":["n"],"type":"object"},"name":"answer"}])");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->content, R"({"n":3})");
  EXPECT_FALSE(out.result->tool_calls);
}

TEST(AnthropicStructuredTest, WithToolsOfItsOwnTheModelMayCallThemFirst) {
  // The request's own tool takes the name "answer", so the answer tool must be sent under another
  // name.
  std::vector<LlmToolDef> tools{{"answer", "The user's own tool.", json::Object{}}};
  struct Case {
    std::string label;
    std::string_view content;
    std::string answer;
    std::vector<std::string> calls;
  };
  // A call of the request's "answer" stays a tool call with empty content. A call of "answer_2"
  // becomes the content. When both are called, only the request's own call is kept and the answer
  // is dropped.
  const Case cases[] = {
      {"a call of the agent's tool stays a tool call",
       R"([{"type":"tool_use","id":"t1","name":"answer","input":{}}])",
       "",
       {"answer"}},
      {"the answer tool's call is the answer",
       R"([{"type":"tool_use","id":"a1","name":"answer_2","input":{"n":1}}])",
       R"({"n":1})",
       {}},
      {"beside another call the answer is dropped",
       R"([{"type":"tool_use","id":"t1","name":"answer","input":{}},)"
       R"({"type":"tool_use","id":"a1","name":"answer_2","input":{"n":1}}])",
       "",
       {"answer"}},
  };
  for (const Case& c : cases) {
    AnthropicExchange out =
        anthropic_exchange(anthropic_request(R"({"type":"object"})", tools), c.content);
    const json::Object& body = out.body.as_object();
    // With tools of its own, tool_choice is "any" rather than naming the answer tool, so the model
    // may call any of them first.
    EXPECT_EQ(json::to_string(*body.find("tool_choice")), R"({"type":"any"})") << c.label;
    const json::Array& sent_tools = body.find("tools")->as_array();
    ASSERT_EQ(sent_tools.size(), 2u) << c.label;
    // The answer tool is sent after the request's tool, renamed to "answer_2" to avoid the clash.
    EXPECT_EQ(*sent_tools[1].as_object().find("name"), json::Value("answer_2")) << c.label;
    ASSERT_TRUE(out.result) << c.label;
    EXPECT_EQ(out.result->content, c.answer) << c.label;
    std::vector<std::string> names;
    // value_or lets an absent tool_calls compare as an empty list of names.
    for (const LlmToolCall& call : out.result->tool_calls.value_or(std::vector<LlmToolCall>{})) {
      names.push_back(call.name);
    }
    EXPECT_EQ(names, c.calls) << c.label;
  }
}

// An array schema is sent as an object schema whose only property, "value", is required and holds
// the array schema. The "value" member of the call's input, [1,2], is unwrapped back into the
// content.
TEST(AnthropicStructuredTest, AnAnswerThatIsNoObjectTravelsUnderValue) {
  AnthropicExchange out = anthropic_exchange(
      anthropic_request(R"({"type":"array","items":{"type":"integer"}})"),
      R"([{"type":"tool_use","id":"a1","name":"answer","input":{"value":[1,2]}}])");
  EXPECT_EQ(json::to_string(*out.body.as_object().find("tools")->as_array()[0].as_object().find(
                "input_schema")),
            R"({"properties":{"value":{"items":{"type":"integer"},"type":"array"}},)"
            R"("required":["value"],"type":"object"})");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->content, "[1,2]");
}

}  // namespace
}  // namespace quennal::llm
