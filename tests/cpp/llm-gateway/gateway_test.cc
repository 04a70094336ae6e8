/*
 * Tests the pieces around provider dispatch: provider names as written in JSON and for display,
 * the text of gateway errors, routing in DefaultLlmGateway, and script playback in MockAdapter.
 * DefaultLlmGateway sends a request to the adapter registered for its provider, and MockAdapter
 * plays back a script of replies. reply and request_for build the minimal response and request the
 * cases need. Scripted replies carry their own model and provider, so a test can tell where a
 * result's fields came from.
 */
#include "llm-gateway/gateway.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/parser.h"
#include "llm-gateway/mock.h"

namespace quennal::llm {
namespace {

LlmResponse reply(std::string content, LlmProvider provider = LlmProvider::kMock) {
  LlmResponse response;
  response.content = std::move(content);
  response.model = "scripted-model";
  response.provider = provider;
  return response;
}

// The model differs from the scripted-model of reply, so a test can tell whether a result echoes
// the request or the script.
LlmRequest request_for(LlmProvider provider) {
  LlmRequest request;
  request.provider = provider;
  request.model = "asked-model";
  request.messages = {{"user", "hi"}};
  return request;
}

TEST(LlmProviderTest, NamesAndDisplayNames) {
  struct Case {
    LlmProvider provider;
    std::string_view json;
    std::string_view display;
  };
  const Case cases[] = {{LlmProvider::kOpenai, "openai", "Openai"},
                        {LlmProvider::kAnthropic, "anthropic", "Anthropic"},
                        {LlmProvider::kMistral, "mistral", "Mistral"},
                        {LlmProvider::kOllama, "ollama", "Ollama"},
                        {LlmProvider::kMock, "mock", "Mock"}};
  for (const Case& c : cases) {
    EXPECT_EQ(name_of(c.provider), c.json);
    EXPECT_EQ(display_name_of(c.provider), c.display);
    std::string text = "\"" + std::string(c.json) + "\"";  // outlives the parser's view
    json::Parser parser(text);
    EXPECT_EQ(read_provider(parser), c.provider);
  }
}

TEST(LlmProviderTest, ReadingAnUnknownNameNamesItAndTheAcceptedNames) {
  // Names match exactly: Mock fails because of its capital letter, and the empty name fails too.
  for (std::string_view text : {"\"Mock\"", "\"gpt\"", "\"\""}) {
    json::Parser parser(text);
    auto provider = read_provider(parser);
    ASSERT_FALSE(provider) << text;
    std::string message = provider.error().message();
    // The rejected name, quotes stripped, must appear followed by a backtick, and all five
    // accepted names must be listed in this order.
    EXPECT_NE(message.find(std::string(text.substr(1, text.size() - 2)) + "`"), std::string::npos)
        << message;
    EXPECT_NE(message.find("`openai`, `anthropic`, `mistral`, `ollama`, `mock`"), std::string::npos)
        << message;
  }
}

TEST(LlmErrorTest, DisplayTexts) {
  EXPECT_EQ(LlmError::no_adapter(LlmProvider::kOllama).message(),
            "no adapter registered for provider 'Ollama'");
  EXPECT_EQ(LlmError::provider("boom").message(), "provider error: boom");
}

TEST(DefaultLlmGatewayTest, EmptyGatewayAnswersNoAdapterNamingTheProvider) {
  DefaultLlmGateway gateway;
  for (LlmProvider provider : {LlmProvider::kMock, LlmProvider::kAnthropic}) {
    auto result = gateway.complete(request_for(provider));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LlmError::no_adapter(provider));
  }
  // The message uses the display name, not the JSON name.
  EXPECT_EQ(gateway.complete(request_for(LlmProvider::kMock)).error().message(),
            "no adapter registered for provider 'Mock'");
}

TEST(DefaultLlmGatewayTest, DispatchesByProviderAndLaterRegistrationReplaces) {
  DefaultLlmGateway gateway;
  gateway.register_adapter(std::make_unique<MockAdapter>(
      LlmProvider::kMistral, std::vector{reply("first mistral", LlmProvider::kMistral)}));
  gateway.register_adapter(std::make_unique<MockAdapter>(
      LlmProvider::kOllama, std::vector{reply("ollama", LlmProvider::kOllama)}));
  // A second adapter for kMistral replaces the first, so its reply is the one seen; kAnthropic was
  // never registered, so its request fails.
  gateway.register_adapter(std::make_unique<MockAdapter>(
      LlmProvider::kMistral, std::vector{reply("second mistral", LlmProvider::kMistral)}));

  EXPECT_EQ(gateway.complete(request_for(LlmProvider::kMistral))->content, "second mistral");
  EXPECT_EQ(gateway.complete(request_for(LlmProvider::kOllama))->content, "ollama");
  EXPECT_FALSE(gateway.complete(request_for(LlmProvider::kAnthropic)));
}

TEST(MockAdapterTest, PlaysTheScriptThenRepeatsTheLastReply) {
  MockAdapter mock(LlmProvider::kMock, {reply("A"), reply("B")});
  // Two scripted replies serve four calls: after B, the last reply is given again.
  for (std::string_view expected : {"A", "B", "B", "B"}) {
    auto result = mock.complete(request_for(LlmProvider::kMock));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, expected);
  }
}

TEST(MockAdapterTest, ConcurrentCallsTakeDistinctPositions) {
  constexpr int kThreads = 8;
  std::vector<LlmResponse> script;
  for (int i = 0; i < kThreads; ++i) script.push_back(reply(std::to_string(i)));
  MockAdapter mock(LlmProvider::kMock, script);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = mock.complete(request_for(LlmProvider::kMock))->content; });
  }
  for (std::thread& thread : threads) thread.join();
  // With as many threads as replies, eight distinct contents mean no two concurrent calls got the
  // same script position.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), std::size_t{kThreads});
}

TEST(MockAdapterTest, EmptyScriptFailsOnEveryCall) {
  // With nothing to play there is no last reply to repeat, so each call fails with the same
  // message.
  MockAdapter mock(LlmProvider::kMock, {});
  for (int call = 0; call < 2; ++call) {
    auto result = mock.complete(request_for(LlmProvider::kMock));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "provider error: mock adapter has no responses");
  }
}

TEST(MockAdapterTest, AnswersWithTheScriptedModelAndProviderWhateverTheRequest) {
  // provider() reports the constructor's provider, while the result carries the scripted reply's
  // provider and model, not the request's.
  MockAdapter mock(LlmProvider::kAnthropic, {reply("x", LlmProvider::kOllama)});
  EXPECT_EQ(mock.provider(), LlmProvider::kAnthropic);
  auto result = mock.complete(request_for(LlmProvider::kAnthropic));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->model, "scripted-model");
  EXPECT_EQ(result->provider, LlmProvider::kOllama);
}

}  // namespace
}  // namespace quennal::llm
