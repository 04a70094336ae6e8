#include "llm-gateway/openai_compatible.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "json/parser.h"
#include "json/writer.h"

namespace quennal::llm {
namespace {

// Records the body the adapter sends and answers with a reply value or an error.
class ScriptedPort final : public OpenAiCompatiblePort {
 public:
  ScriptedPort(std::optional<json::Value>& sent, std::expected<json::Value, LlmError> reply)
      : sent_(sent), reply_(std::move(reply)) {}

  std::expected<json::Value, LlmError> send(json::Value body) const override {
    sent_ = std::move(body);
    return reply_;
  }

 private:
  std::optional<json::Value>& sent_;
  std::expected<json::Value, LlmError> reply_;
};

struct Exchange {
  std::string sent;  // the body as JSON text
  LlmResult result;
};

Exchange exchange(LlmRequest request, std::expected<json::Value, LlmError> reply =
                                          *json::parse(R"({"choices":[]})")) {
  std::optional<json::Value> sent;
  OpenAiCompatibleAdapter adapter(LlmProvider::kMistral, "default-model",
                                  std::make_unique<ScriptedPort>(sent, std::move(reply)));
  LlmResult result = adapter.complete(std::move(request));
  return {sent ? json::to_string(*sent) : "", std::move(result)};
}

LlmRequest request_with(std::vector<LlmMessage> messages, std::string model = "mistral-large-latest") {
  LlmRequest request;
  request.provider = LlmProvider::kMistral;
  request.model = std::move(model);
  request.messages = std::move(messages);
  return request;
}

TEST(OpenAiCompatibleAdapterTest, RequestBodies) {
  LlmRequest system_first = request_with({{"user", "U"}, {"system", "mid"}, {"assistant", "A"}});
  system_first.system = "S";

  LlmRequest empty_system = request_with({{"user", "U"}});
  empty_system.system = "";
  empty_system.tools = std::vector<LlmToolDef>{};

  LlmRequest options = request_with({});
  options.temperature = 0.5;
  options.max_tokens = 7;
  options.tools = std::vector<LlmToolDef>{
      {"search", "finds", *json::parse(R"({"type":"object"})")}, {"bare", std::nullopt, nullptr}};

  struct Case {
    std::string label;
    LlmRequest request;
    std::string body;
  };
  const Case cases[] = {
      {"system text comes first, system messages stay in place", system_first,
       R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"},)"
       R"({"content":"mid","role":"system"},{"content":"A","role":"assistant"}],)"
       R"("model":"mistral-large-latest"})"},
      {"empty system and empty tool list send neither", empty_system,
       R"({"messages":[{"content":"U","role":"user"}],"model":"mistral-large-latest"})"},
      {"options and tools", options,
       R"({"max_tokens":7,"messages":[],"model":"mistral-large-latest","temperature":0.5,)"
       R"("tools":[{"function":{"description":"finds","name":"search",)"
       R"("parameters":{"type":"object"}},"type":"function"},)"
       R"({"function":{"name":"bare","parameters":null},"type":"function"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.request).sent, c.body) << c.label;
}

TEST(OpenAiCompatibleAdapterTest, ModelsOfOtherServicesAreReplacedByTheDefault) {
  struct Case {
    std::string asked;
    std::string sent;
  };
  const Case cases[] = {{"claude-opus-4-8", "default-model"}, {"mock", "default-model"},
                        {"mock-model", "default-model"},      {"react-agent", "default-model"},
                        {"", "default-model"},                {"mistral-large-latest", "mistral-large-latest"},
                        {"mockingbird", "mockingbird"},       {"claude", "claude"}};
  for (const Case& c : cases) {
    Exchange out = exchange(request_with({}, c.asked));
    EXPECT_EQ(out.sent, R"({"messages":[],"model":")" + c.sent + R"("})") << c.asked;
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->model, c.sent);
  }
}

TEST(OpenAiCompatibleAdapterTest, ReplyMapping) {
  struct Case {
    std::string label;
    std::string reply;
    std::string content;
    std::optional<std::vector<LlmToolCall>> tool_calls;
    std::optional<std::string> stop_reason;
    std::uint32_t input_tokens;
    std::uint32_t output_tokens;
  };
  auto value = [](std::string_view text) { return *json::parse(text); };
  const Case cases[] = {
      {"only the first choice counts",
       R"({"choices":[{"message":{"content":"one"},"finish_reason":"stop"},)"
       R"({"message":{"content":"two"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       "one", std::nullopt, "stop", 3, 4},
      {"no choices", R"({"choices":[],"usage":{"prompt_tokens":12}})", "", std::nullopt,
       std::nullopt, 12, 0},
      {"absent choices and nulls", R"({"choices":null,"usage":null})", "", std::nullopt,
       std::nullopt, 0, 0},
      {"tool call arguments",
       R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"a","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}},)"
       R"({"id":"b","function":{"name":"g"}},)"
       R"({"id":"c","function":{"name":"h","arguments":"{broken"}},)"
       R"({"id":"d","function":{"name":"i","arguments":""}},)"
       R"({"id":"e","function":{"name":"j","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})",
       "",
       std::vector<LlmToolCall>{{"a", "f", value(R"({"q":1})")},
                                {"b", "g", json::Object{}},
                                {"c", "h", json::Object{}},
                                {"d", "i", json::Object{}},
                                {"e", "j", value("[1]")}},
       "tool_calls", 0, 0},
      {"empty tool call list", R"({"choices":[{"message":{"content":"x","tool_calls":[]}}]})",
       "x", std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    Exchange out = exchange(request_with({}), value(c.reply));
    ASSERT_TRUE(out.result) << c.label;
    const LlmResponse& response = *out.result;
    EXPECT_EQ(response.content, c.content) << c.label;
    EXPECT_EQ(response.tool_calls, c.tool_calls) << c.label;
    EXPECT_EQ(response.stop_reason, c.stop_reason) << c.label;
    EXPECT_EQ(response.input_tokens, c.input_tokens) << c.label;
    EXPECT_EQ(response.output_tokens, c.output_tokens) << c.label;
    EXPECT_EQ(response.cache_read_input_tokens, std::nullopt) << c.label;
    EXPECT_EQ(response.cache_creation_input_tokens, std::nullopt) << c.label;
    EXPECT_EQ(response.provider, LlmProvider::kMistral) << c.label;
  }
}

TEST(OpenAiCompatibleAdapterTest, RepliesOfAnotherShapeReadAsEmpty) {
  const std::string replies[] = {
      R"({"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})",
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":{}}}]}}]})",
      R"({"choices":[{"message":{"content":5}}],"usage":{"prompt_tokens":3}})",
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":3.0}})",
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":4294967296}})",
      R"({"choices":{}})",
      R"([{"choices":[]}])",
      R"("text")",
  };
  for (const std::string& reply : replies) {
    Exchange out = exchange(request_with({}), *json::parse(reply));
    ASSERT_TRUE(out.result) << reply;
    EXPECT_EQ(out.result->content, "") << reply;
    EXPECT_EQ(out.result->tool_calls, std::nullopt) << reply;
    EXPECT_EQ(out.result->stop_reason, std::nullopt) << reply;
    EXPECT_EQ(out.result->input_tokens, 0u) << reply;
  }
}

TEST(OpenAiCompatibleAdapterTest, FailuresAreProviderErrors) {
  Exchange passed = exchange(request_with({}), std::unexpected(LlmError::provider("down")));
  ASSERT_FALSE(passed.result);
  EXPECT_EQ(passed.result.error(), LlmError::provider("down"));

  LlmRequest hot = request_with({});
  hot.temperature = std::numeric_limits<double>::infinity();
  Exchange rejected = exchange(hot);
  ASSERT_FALSE(rejected.result);
  EXPECT_EQ(rejected.sent, "");
  EXPECT_EQ(rejected.result.error().message(), "provider error: temperature is not a finite number");
}

TEST(OpenAiCompatibleAdapterTest, FactoriesReportTheirProvider) {
  EXPECT_EQ(OpenAiCompatibleAdapter::mistral("key")->provider(), LlmProvider::kMistral);
  EXPECT_EQ(OpenAiCompatibleAdapter::ollama()->provider(), LlmProvider::kOllama);
}

}  // namespace
}  // namespace quennal::llm
