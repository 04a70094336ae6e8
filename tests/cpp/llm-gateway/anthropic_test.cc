/*
 * Tests the Anthropic adapter in both directions: from an LlmRequest to the JSON it sends, and
 * from reply JSON to the LlmResponse it returns. A ScriptedPort stands in for the network;
 * exchange builds an adapter around it, runs complete, and hands back both the captured create
 * parameters and the result. Request cases compare write_create_body of what was sent with fixed
 * text in sorted key order. Reply cases feed a body through read_raw_response, as a real port
 * would, and read_raw_response is also tested alone for strict field checks and for how much
 * content it keeps.
 */
#include "llm-gateway/anthropic.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "json/parser.h"
#include "support/provider_environment.h"

namespace quennal::llm {
namespace {

// Records what the adapter asks for and answers with a reply body or an error.
class ScriptedPort final : public AnthropicPort {
 public:
  // sent must outlive the port; in exchange it lives in the Exchange, declared before the adapter,
  // so the adapter and its port are destroyed first.
  ScriptedPort(std::optional<AnthropicCreateParams>& sent,
               std::expected<std::string, LlmError> reply)
      : sent_(sent), reply_(std::move(reply)) {}

  std::expected<AnthropicRawResponse, LlmError> create(
      AnthropicCreateParams params) const override {
    // create is const, yet it records through the reference member, so each call overwrites what
    // the previous call sent.
    sent_ = std::move(params);
    // A scripted error is returned unchanged, which lets PortFailurePassesThroughUnchanged check
    // that the adapter does not rewrap it.
    if (!reply_) return std::unexpected(reply_.error());
    // The reply text goes through the real decoder, so a decode error surfaces as a provider error
    // carrying the decoder's message.
    auto raw = read_raw_response(*reply_);
    if (!raw) return std::unexpected(LlmError::provider(raw.error().message()));
    return std::move(*raw);
  }

 private:
  std::optional<AnthropicCreateParams>& sent_;
  std::expected<std::string, LlmError> reply_;
};

// The smallest body the strict decoder accepts: content plus usage with both token counts.
constexpr std::string_view kPlainReply =
    R"({"content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":1,"output_tokens":2}})";

struct Exchange {
  std::optional<AnthropicCreateParams> sent;
  LlmResult result;
};

Exchange exchange(LlmRequest request,
                  std::expected<std::string, LlmError> reply = std::string(kPlainReply)) {
  // The Exchange needs a result before complete runs; the placeholder error is always overwritten
  // by the assignment below.
  Exchange out{std::nullopt, std::unexpected(LlmError::provider("not called"))};
  // default-model is what the adapter sends when the request's model is empty or not a claude
  // model, as the RequestBodies cases show.
  AnthropicAdapter adapter("default-model",
                           std::make_unique<ScriptedPort>(out.sent, std::move(reply)));
  out.result = adapter.complete(std::move(request));
  return out;
}

LlmRequest request_with(std::vector<LlmMessage> messages) {
  LlmRequest request;
  request.provider = LlmProvider::kAnthropic;
  request.model = "claude-sonnet-4-6";
  request.messages = std::move(messages);
  return request;
}

LlmToolDef tool(std::string name, std::optional<std::string> description, std::string_view schema) {
  // The schema text must parse, since its result is dereferenced without a check.
  return {std::move(name), std::move(description), *json::parse(schema)};
}

TEST(AnthropicAdapterTest, RequestBodies) {
  struct Case {
    std::string label;
    LlmRequest request;
    std::string body;
  };
  // The request's system text A and the system message B are joined with a blank line into one
  // cached system block, and the system message leaves the message list.
  LlmRequest system_parts = request_with({{"system", "B"}, {"user", "C"}});
  system_parts.system = "A";
  system_parts.temperature = 0.5;
  system_parts.max_tokens = 100;
  system_parts.stop_sequences = std::vector<std::string>{"END"};

  // Empty but present values are left out of the body just like absent ones, and max_tokens falls
  // back to 16000 when unset.
  LlmRequest empty_system = request_with({{"user", "u"}});
  empty_system.system = "";
  empty_system.tools = std::vector<LlmToolDef>{};
  empty_system.stop_sequences = std::vector<std::string>{};

  // Only the exact role assistant stays assistant: tool and Assistant both become user, and mock
  // is not a claude model, so it is replaced.
  LlmRequest roles = request_with({{"tool", "t"}, {"Assistant", "a1"}, {"assistant", "a2"}});
  roles.model = "mock";

  // The native tool protocol: an assistant turn with its calls, their results
  // in one user turn, and a user text after them joining that turn.
  LlmMessage calling{
      "assistant",
      "",
      {{"c1", "f", *json::parse(R"({"x":1})")}, {"c2", "g", json::Value(json::Array{})}}};
  // Each tool result carries its call id, so both become tool_result blocks in one user turn, and
  // the user text that follows joins that turn as a text block instead of starting a new one.
  LlmRequest native = request_with({{"user", "u"},
                                    calling,
                                    {"tool", "r1", {}, "c1"},
                                    {"tool", "r2", {}, "c2"},
                                    {"user", "go on"}});

  LlmRequest empty_model = request_with({});
  empty_model.model = "";

  LlmRequest haiku = request_with({});
  haiku.model = "claude-haiku-4-5";

  // A schema without a type gets object added, a null schema becomes just that type, and an
  // existing type is kept; only the last tool gets cache_control, and a missing description is
  // left out.
  LlmRequest tools = request_with({{"user", "u"}});
  tools.tools =
      std::vector<LlmToolDef>{tool("search", "finds", R"({"properties":{"q":{"type":"string"}}})"),
                              tool("nothing", std::nullopt, "null"),
                              tool("list", std::nullopt, R"({"type":"array","items":{}})")};

  const Case cases[] = {
      {"system text joins the request's and the system messages'", system_parts,
       R"({"max_tokens":100,"messages":[{"content":"C","role":"user"}],)"
       R"("model":"claude-sonnet-4-6","stop_sequences":["END"],)"
       R"("system":[{"cache_control":{"type":"ephemeral"},)"
       R"("text":"A\n\nB","type":"text"}],"temperature":0.5})"},
      {"empty system, tool list and stop list send none", empty_system,
       R"({"max_tokens":16000,"messages":[{"content":"u","role":"user"}],)"
       R"("model":"claude-sonnet-4-6"})"},
      {"roles other than assistant become user; a non-claude model is replaced", roles,
       R"({"max_tokens":16000,"messages":[{"content":"t","role":"user"},)"
       R"({"content":"a1","role":"user"},{"content":"a2","role":"assistant"}],)"
       R"("model":"default-model"})"},
      {"native tool turns become tool_use and tool_result blocks", native,
       R"({"max_tokens":16000,"messages":[{"content":"u","role":"user"},)"
       R"({"content":[{"id":"c1","input":{"x":1},"name":"f","type":"tool_use"},)"
       R"({"id":"c2","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"r1","tool_use_id":"c1","type":"tool_result"},)"
       R"({"content":"r2","tool_use_id":"c2","type":"tool_result"},)"
       R"({"text":"go on","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-6"})"},
      {"an empty model is replaced", empty_model,
       R"({"max_tokens":16000,"messages":[],"model":"default-model"})"},
      {"a claude model is kept", haiku,
       R"({"max_tokens":16000,"messages":[],"model":"claude-haiku-4-5"})"},
      {"only the last tool is cached; schemas start as an object", tools,
       R"({"max_tokens":16000,"messages":[{"content":"u","role":"user"}],)"
       R"("model":"claude-sonnet-4-6","tools":[)"
       R"({"description":"finds","input_schema":{"properties":{"q":{"type":"string"}},)"
       R"("type":"object"},"name":"search"},)"
       R"({"input_schema":{"type":"object"},"name":"nothing"},)"
       R"({"cache_control":{"type":"ephemeral"},"input_schema":{"items":{},"type":"array"},)"
       R"("name":"list"}]})"},
  };
  for (const Case& c : cases) {
    Exchange out = exchange(c.request);
    ASSERT_TRUE(out.sent) << c.label;
    // The body text is compared whole, so key order, left-out fields and number formatting all
    // count.
    EXPECT_EQ(write_create_body(*out.sent), c.body) << c.label;
    ASSERT_TRUE(out.result) << c.label;
    // The reply body has no model, so the result's model must come from what was sent, including
    // any replacement.
    EXPECT_EQ(out.result->model, out.sent->model) << c.label;
  }
}

TEST(AnthropicAdapterTest, ReplyMapping) {
  // Expected mapping of the first reply: Hel and lo join, the text block without text and the
  // thinking block add nothing, and the tool_use block lacking name and input still becomes a call
  // with an empty name and an empty object.
  LlmResponse mixed;
  mixed.content = "Hello";
  mixed.model = "claude-sonnet-4-6";
  mixed.tool_calls = std::vector<LlmToolCall>{{"t1", "search", *json::parse(R"({"q":1})")},
                                              {"t2", "", json::Object{}}};
  mixed.stop_reason = "tool_use";
  mixed.input_tokens = 5;
  mixed.output_tokens = 6;
  mixed.cache_read_input_tokens = 7;
  // An absent cache count maps to zero, while cache_read_input_tokens of 7 is copied through.
  mixed.cache_creation_input_tokens = 0;
  mixed.provider = LlmProvider::kAnthropic;

  // A null stop_reason leaves stop_reason unset, and empty content gives empty text with no tool
  // calls.
  LlmResponse empty;
  empty.model = "claude-sonnet-4-6";
  empty.cache_read_input_tokens = 0;
  empty.cache_creation_input_tokens = 0;
  empty.provider = LlmProvider::kAnthropic;

  struct Case {
    std::string label;
    std::string reply;
    LlmResponse expected;
  };
  const Case cases[] = {
      {"text blocks join, tool_use blocks become calls, other blocks are skipped",
       R"({"content":[{"type":"text","text":"Hel"},)"
       R"({"type":"tool_use","id":"t1","name":"search","input":{"q":1}},)"
       R"({"type":"thinking","text":"hmm"},{"type":"text"},{"type":"tool_use","id":"t2"},)"
       R"({"type":"text","text":"lo"}],"stop_reason":"tool_use","extra":1,)"
       R"("usage":{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":7}})",
       mixed},
      {"empty content, null stop reason, no cache counts",
       R"({"content":[],"stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}})", empty},
  };
  for (const Case& c : cases) {
    Exchange out = exchange(request_with({{"user", "u"}}), c.reply);
    ASSERT_TRUE(out.result) << c.label << ": " << out.result.error().message();
    EXPECT_EQ(*out.result, c.expected) << c.label;
  }
}

TEST(AnthropicAdapterTest, ReplyTakesTheRequestsProvider) {
  LlmRequest request = request_with({});
  request.provider = LlmProvider::kMock;
  // The reply's provider is taken from the request, even though this adapter talks to Anthropic.
  EXPECT_EQ(exchange(request).result->provider, LlmProvider::kMock);
}

TEST(AnthropicAdapterTest, PortFailurePassesThroughUnchanged) {
  Exchange out = exchange(request_with({}), std::unexpected(LlmError::provider("anthropic x")));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), LlmError::provider("anthropic x"));
}

TEST(AnthropicRawResponseTest, StrictDecoding) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  // An extra top-level field such as model is accepted; a missing required field, a negative
  // count, a block without type, a repeated key and a non-object body are each rejected.
  const Case cases[] = {
      {R"({"content":[],"usage":{"input_tokens":1,"output_tokens":2},"model":"m"})", ""},
      {R"({"usage":{"input_tokens":1,"output_tokens":2}})", "missing field `content`"},
      {R"({"content":[]})", "missing field `usage`"},
      {R"({"content":[],"usage":{"output_tokens":2}})", "missing field `input_tokens`"},
      {R"({"content":[],"usage":{"input_tokens":1}})", "missing field `output_tokens`"},
      {R"({"content":[],"usage":{"input_tokens":-1,"output_tokens":2}})", "expected u32"},
      {R"({"content":[{"text":"x"}],"usage":{"input_tokens":1,"output_tokens":2}})",
       "missing field `type`"},
      {R"({"content":[],"content":[],"usage":{"input_tokens":1,"output_tokens":2}})",
       "duplicate field `content`"},
      {"not json", "expected"},
      {"[]", "expected struct AnthropicRawResponse"},
  };
  for (const Case& c : cases) {
    auto raw = read_raw_response(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(raw) << c.body << ": " << raw.error().message();
    } else {
      ASSERT_FALSE(raw) << c.body;
      // Only a substring is checked, so a position appended after the expected text does not
      // matter.
      EXPECT_NE(raw.error().message().find(c.error), std::string::npos) << raw.error().message();
    }
  }
}

// A reply's blocks cost no more than its text: text blocks in a row become
// one, blocks the mapping skips are dropped, tool_use blocks are bounded.
TEST(AnthropicRawResponseTest, ContentIsKeptCompact) {
  // Builds a valid reply whose content holds count copies of block, separated by commas.
  auto reply_with = [](const std::string& block, std::size_t count) {
    std::string blocks;
    for (std::size_t i = 0; i < count; ++i) blocks += (i == 0 ? "" : ",") + block;
    return R"({"content":[)" + blocks + R"(],"usage":{"input_tokens":1,"output_tokens":2}})";
  };
  auto texts = read_raw_response(reply_with(R"({"type":"text","text":"ab"})", 10'000));
  ASSERT_TRUE(texts) << texts.error().message();
  // Ten thousand adjacent text blocks of ab collapse into one block of 20000 bytes.
  ASSERT_EQ(texts->content.size(), 1u);
  EXPECT_EQ(texts->content[0].text->size(), 20'000u);

  auto thinking = read_raw_response(reply_with(R"({"type":"thinking","thinking":"x"})", 10'000));
  ASSERT_TRUE(thinking) << thinking.error().message();
  // Skipped block kinds are dropped while reading, so ten thousand thinking blocks leave no
  // content at all.
  EXPECT_TRUE(thinking->content.empty());

  const std::string tool_use = R"({"type":"tool_use","id":"t","name":"f","input":{}})";
  auto bounded = read_raw_response(reply_with(tool_use, kMaxToolCallsPerReply));
  ASSERT_TRUE(bounded) << bounded.error().message();
  EXPECT_EQ(bounded->content.size(), kMaxToolCallsPerReply);
  auto over = read_raw_response(reply_with(tool_use, 100'000));
  // Past kMaxToolCallsPerReply tool_use blocks the whole reply is refused, and the message names
  // the limit as 128.
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().message().starts_with("more than 128 tool calls in one reply at "))
      << over.error().message();
}

TEST(AnthropicAdapterTest, FromEnvNeedsTheVariableButAcceptsAnEmptyKey) {
  test_support::ScopedProviderEnvironment environment;
  auto missing = AnthropicAdapter::from_env();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "provider error: ANTHROPIC_API_KEY is not set");

  // An empty key still counts as set, so only an absent variable makes from_env fail.
  setenv("ANTHROPIC_API_KEY", "", 1);
  auto empty = AnthropicAdapter::from_env();
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->provider(), LlmProvider::kAnthropic);
}

}  // namespace
}  // namespace quennal::llm
