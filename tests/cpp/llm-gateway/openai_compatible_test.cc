/*
 * Tests the adapter that turns an LlmRequest into an OpenAI-style chat body and maps the reply
 * back, with no network involved. ScriptedPort takes the place of the HTTP port: it copies the
 * body the adapter sends into an optional owned by the caller, then passes a canned reply string
 * through read_chat_response. exchange() connects one adapter to one scripted port and returns the
 * sent body as JSON text together with the mapped result, so each adapter test checks either the
 * serialized body or the response fields. The reply tests call read_chat_response directly to
 * cover decode failures, the tool call bound and error objects.
 */
#include "llm-gateway/openai_compatible.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "json/parser.h"
#include "json/writer.h"

namespace quennal::llm {
namespace {

// Records the body the adapter sends and answers with a reply body, read as
// the HTTP port reads it, or an error.
class ScriptedPort final : public OpenAiCompatiblePort {
 public:
  // The optional is held by reference, so the caller's variable must outlive the port; it stays
  // empty if send is never called.
  ScriptedPort(std::optional<json::Value>& sent, std::expected<std::string, LlmError> reply)
      : sent_(sent), reply_(std::move(reply)) {}

  // The body is stored before the reply is examined, so a failing exchange still shows what was
  // sent. A scripted error is returned unchanged, while a failure from the reader is wrapped as a
  // provider error that carries the reader's message.
  std::expected<OpenAiChatResponse, LlmError> send(json::Value body) const override {
    sent_ = std::move(body);
    if (!reply_) return std::unexpected(reply_.error());
    auto read = read_chat_response(*reply_);
    if (!read) return std::unexpected(LlmError::provider(read.error().message()));
    return std::move(*read);
  }

 private:
  std::optional<json::Value>& sent_;
  std::expected<std::string, LlmError> reply_;
};

struct Exchange {
  std::string sent;  // the body as JSON text
  LlmResult result;
};

// The default reply is the smallest one that maps cleanly, with content "ok". The adapter is built
// for Mistral with "default-model" as its fallback. An empty sent string means the port was never
// reached, which FailuresAreProviderErrors relies on.
Exchange exchange(LlmRequest request, std::expected<std::string, LlmError> reply =
                                          R"({"choices":[{"message":{"content":"ok"}}]})") {
  std::optional<json::Value> sent;
  OpenAiCompatibleAdapter adapter(LlmProvider::kMistral, "default-model",
                                  std::make_unique<ScriptedPort>(sent, std::move(reply)));
  LlmResult result = adapter.complete(std::move(request));
  return {sent ? json::to_string(*sent) : "", std::move(result)};
}

LlmRequest request_with(std::vector<LlmMessage> messages,
                        std::string model = "mistral-large-latest") {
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

  // This assistant turn has empty text and one call; the expected body sends it with content null.
  // The tool turn's fourth field becomes tool_call_id.
  LlmMessage calling{"assistant", "", {{"c1", "f", *json::parse(R"({"x":1})")}}};
  LlmRequest native = request_with({{"user", "U"}, calling, {"tool", "r1", {}, "c1"}});

  LlmRequest options = request_with({});
  options.temperature = 0.5;
  options.max_tokens = 7;
  options.stop_sequences = std::vector<std::string>{"END", "\n\n"};

  LlmRequest no_stops = request_with({});
  no_stops.stop_sequences = std::vector<std::string>{};
  // These tools belong to options, not no_stops. "bare" has no description and a null schema, so
  // its expected entry leaves out description and sends parameters as null.
  options.tools = std::vector<LlmToolDef>{{"search", "finds", *json::parse(R"({"type":"object"})")},
                                          {"bare", std::nullopt, nullptr}};

  struct Case {
    std::string label;
    LlmRequest request;
    std::string body;
  };
  // Keys are in alphabetical order in every expected text, and the comparison is exact, so these
  // cases also fix the order in which the writer emits keys.
  const Case cases[] = {
      {"native tool turns carry their calls and ids", native,
       R"({"messages":[{"content":"U","role":"user"},{"content":null,"role":"assistant",)"
       R"("tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"f"},"id":"c1",)"
       R"("type":"function"}]},{"content":"r1","role":"tool","tool_call_id":"c1"}],)"
       R"("model":"mistral-large-latest"})"},
      {"system text comes first, system messages stay in place", system_first,
       R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"},)"
       R"({"content":"mid","role":"system"},{"content":"A","role":"assistant"}],)"
       R"("model":"mistral-large-latest"})"},
      {"empty system and empty tool list send neither", empty_system,
       R"({"messages":[{"content":"U","role":"user"}],"model":"mistral-large-latest"})"},
      {"options and tools", options,
       R"({"max_tokens":7,"messages":[],"model":"mistral-large-latest",)"
       R"("stop":["END","\n\n"],"temperature":0.5,)"
       R"("tools":[{"function":{"description":"finds","name":"search",)"
       R"("parameters":{"type":"object"}},"type":"function"},)"
       R"({"function":{"name":"bare","parameters":null},"type":"function"}]})"},
      {"an empty stop list sends none", no_stops,
       R"({"messages":[],"model":"mistral-large-latest"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.request).sent, c.body) << c.label;
}

TEST(OpenAiCompatibleAdapterTest, ModelsOfOtherServicesAreReplacedByTheDefault) {
  struct Case {
    std::string asked;
    std::string sent;
  };
  // "claude-opus-4-8" and "mock-model" are replaced, but "claude" and "mockingbird" are kept, so
  // the rule is not a plain prefix test. An empty model also falls back to the default.
  const Case cases[] = {{"claude-opus-4-8", "default-model"},
                        {"mock", "default-model"},
                        {"mock-model", "default-model"},
                        {"react-agent", "default-model"},
                        {"", "default-model"},
                        {"mistral-large-latest", "mistral-large-latest"},
                        {"mockingbird", "mockingbird"},
                        {"claude", "claude"}};
  for (const Case& c : cases) {
    Exchange out = exchange(request_with({}, c.asked));
    EXPECT_EQ(out.sent, R"({"messages":[],"model":")" + c.sent + R"("})") << c.asked;
    ASSERT_TRUE(out.result);
    // The response reports the model that was actually sent, not the one that was asked for.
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
  // parse is dereferenced without a check, so only valid literals may be passed here.
  auto value = [](std::string_view text) { return *json::parse(text); };
  // The tool call cases together fix the argument rules. A missing, null or empty-string argument
  // becomes an empty object. An unparsable string also becomes an empty object, and its parse
  // error is kept as the call's fourth field. Text that parses to something other than an object,
  // such as "[1]", is kept as it is. An empty tool_calls list maps to no list at all.
  const Case cases[] = {
      {"arguments as an object, as Mistral may send them",
       R"({"choices":[{"message":{"content":"","tool_calls":[)"
       R"({"id":"a","function":{"name":"f","arguments":{"q":1}}},)"
       R"({"id":"b","function":{"name":"g","arguments":null}}]},"finish_reason":"tool_calls"}]})",
       "", std::vector<LlmToolCall>{{"a", "f", value(R"({"q":1})")}, {"b", "g", json::Object{}}},
       "tool_calls", 0, 0},
      {"a refusal reaches the content",
       R"({"choices":[{"message":{"role":"assistant","content":null,)"
       R"("refusal":"I can't help with that."},"finish_reason":"stop"}]})",
       "I can't help with that.", std::nullopt, "stop", 0, 0},
      {"content chunks: texts joined, thinking skipped",
       R"({"choices":[{"message":{"content":[{"type":"thinking","thinking":[{"type":"text",)"
       R"("text":"hmm"}]},{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]},)"
       R"("finish_reason":"stop"}]})",
       "Hello", std::nullopt, "stop", 0, 0},
      {"token limit",
       R"({"choices":[{"message":{"content":"Once upon"},"finish_reason":"length"}]})", "Once upon",
       std::nullopt, "length", 0, 0},
      {"only the first choice counts",
       R"({"choices":[{"message":{"content":"one"},"finish_reason":"stop"},)"
       R"({"message":{"content":"two"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       "one", std::nullopt, "stop", 3, 4},
      {"usage null", R"({"choices":[{"message":{"content":null}}],"usage":null})", "", std::nullopt,
       std::nullopt, 0, 0},
      {"tool call arguments",
       R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"a","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}},)"
       R"({"id":"b","function":{"name":"g"}},)"
       R"({"id":"c","function":{"name":"h","arguments":"{\"order\": 42"}},)"
       R"({"id":"d","function":{"name":"i","arguments":""}},)"
       R"({"id":"e","function":{"name":"j","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})",
       "",
       std::vector<LlmToolCall>{
           {"a", "f", value(R"({"q":1})")},
           {"b", "g", json::Object{}},
           {"c", "h", json::Object{}, "EOF while parsing an object at line 1 column 12"},
           {"d", "i", json::Object{}},
           {"e", "j", value("[1]")}},
       "tool_calls", 0, 0},
      {"empty tool call list", R"({"choices":[{"message":{"content":"x","tool_calls":[]}}]})", "x",
       std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    Exchange out = exchange(request_with({}), c.reply);
    ASSERT_TRUE(out.result) << c.label << ": " << out.result.error().message();
    const LlmResponse& response = *out.result;
    EXPECT_EQ(response.content, c.content) << c.label;
    EXPECT_EQ(response.tool_calls, c.tool_calls) << c.label;
    EXPECT_EQ(response.stop_reason, c.stop_reason) << c.label;
    EXPECT_EQ(response.input_tokens, c.input_tokens) << c.label;
    EXPECT_EQ(response.output_tokens, c.output_tokens) << c.label;
    // Neither cache count is filled in any of these cases, because the replies carry no such
    // fields.
    EXPECT_EQ(response.cache_read_input_tokens, std::nullopt) << c.label;
    EXPECT_EQ(response.cache_creation_input_tokens, std::nullopt) << c.label;
    EXPECT_EQ(response.provider, LlmProvider::kMistral) << c.label;
  }
}

TEST(OpenAiCompatibleAdapterTest, CallsWithoutIdsGetFreshOnes) {
  Exchange out = exchange(request_with({}),
                          R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}},)"
                          R"({"function":{"name":"g","arguments":"{}"}}]}}]})");
  ASSERT_TRUE(out.result) << out.result.error().message();
  ASSERT_TRUE(out.result->tool_calls);
  const std::vector<LlmToolCall>& calls = *out.result->tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  for (const LlmToolCall& call : calls) {
    // A generated id is nine alphanumeric characters, and the two calls get different ones. The
    // second call keeps its own name and arguments.
    EXPECT_EQ(call.id.size(), 9u) << call.id;
    EXPECT_TRUE(std::ranges::all_of(call.id, [](char c) { return std::isalnum(c) != 0; }));
  }
  EXPECT_NE(calls[0].id, calls[1].id);
  EXPECT_EQ(calls[1].name, "g");
}

TEST(OpenAiCompatibleReplyTest, BodiesOfAnotherShapeAreDecodeFailures) {
  struct Case {
    std::string reply;
    std::string error;  // the start of the reader's text
  };
  // The usage cases separate two failures: 3.0 is a non-integer and gives invalid type, while
  // 4294967296 is one past the largest 32-bit unsigned value and gives invalid value. choices set
  // to null counts as missing. A body shaped like an Anthropic reply also lacks choices. A bad
  // second choice still fails the whole read, even though only the first choice is mapped.
  const Case cases[] = {
      {R"({"choices":[{"finish_reason":"stop"}]})", "missing field `message`"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a"}]}}]})", "missing field `function`"},
      {R"({"choices":[{"message":{"content":5}}]})", "invalid type"},
      {R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":3.0}})",
       "invalid type"},
      {R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":4294967296}})",
       "invalid value"},
      {R"({"choices":{}})", "invalid type"},
      {R"({"choices":[]})", "`choices` is empty"},
      {R"({"choices":null,"usage":{"prompt_tokens":1}})", "missing field `choices`"},
      {R"({"id":"x","object":"chat.completion"})", "missing field `choices`"},
      {R"({"content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":1}})",
       "missing field `choices`"},
      {R"({"choices":[{"message":{"content":"one"}},{"message":{"content":2}}]})", "invalid type"},
      {R"([{"choices":[]}])", "invalid type"},
      {R"("text")", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = read_chat_response(c.reply);
    ASSERT_FALSE(read) << c.reply;
    EXPECT_TRUE(read.error().message().starts_with(c.error))
        << c.reply << ": " << read.error().message();
  }
}

TEST(OpenAiCompatibleReplyTest, ToolCallsPastTheBoundAreADecodeFailure) {
  auto reply_with = [](std::size_t count) {
    std::string calls;
    for (std::size_t i = 0; i < count; ++i) {
      calls += std::string(i == 0 ? "" : ",") + R"({"id":"c","function":{"name":"f"}})";
    }
    return R"({"choices":[{"message":{"tool_calls":[)" + calls + "]}}]}";
  };
  // A reply with exactly kMaxToolCallsPerReply calls is read in full, and one with 100000 calls is
  // refused; the error text names 128 as the bound.
  auto bounded = read_chat_response(reply_with(kMaxToolCallsPerReply));
  ASSERT_TRUE(bounded) << bounded.error().message();
  EXPECT_EQ(bounded->choice.message.tool_calls->size(), kMaxToolCallsPerReply);
  auto over = read_chat_response(reply_with(100'000));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().message().starts_with("more than 128 tool calls in one reply at "))
      << over.error().message();
}

TEST(OpenAiCompatibleReplyTest, AnErrorObjectIsKept) {
  // A body holding only an error object reads successfully and keeps that object, even though it
  // has no choices; bodies without choices and without an error fail in the test above.
  auto read = read_chat_response(R"({"error":{"message":"quota","type":"rate_limit"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, *json::parse(R"({"message":"quota","type":"rate_limit"})"));
}

TEST(OpenAiCompatibleAdapterTest, FailuresAreProviderErrors) {
  // A port error comes back equal to the one scripted, with nothing added to it.
  Exchange passed = exchange(request_with({}), std::unexpected(LlmError::provider("down")));
  ASSERT_FALSE(passed.result);
  EXPECT_EQ(passed.result.error(), LlmError::provider("down"));

  LlmRequest hot = request_with({});
  hot.temperature = std::numeric_limits<double>::infinity();
  // An infinite temperature is refused before the port is called, which the empty sent text shows.
  Exchange rejected = exchange(hot);
  ASSERT_FALSE(rejected.result);
  EXPECT_EQ(rejected.sent, "");
  EXPECT_EQ(rejected.result.error().message(),
            "provider error: temperature is not a finite number");
}

TEST(OpenAiCompatibleAdapterTest, FactoriesReportTheirProvider) {
  // The Mistral factory takes a key and the Ollama factory takes none; each adapter reports the
  // matching provider.
  EXPECT_EQ(OpenAiCompatibleAdapter::mistral("key")->provider(), LlmProvider::kMistral);
  EXPECT_EQ(OpenAiCompatibleAdapter::ollama()->provider(), LlmProvider::kOllama);
}

}  // namespace
}  // namespace quennal::llm
