/*
 * Runs prebuilt agents through run_prebuilt and checks the result JSON. No provider variables are
 * set, so the mock answers. Each result holds the input under channels.input, the agent's answer
 * under its output channel, the resolvedModel and the status. Option overrides and the order in
 * which bad arguments are reported are covered too. Each test holds the provider environment for
 * its whole length.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agents-core/prebuilt_catalogue.h"
#include "engine/core.h"
#include "json/parser.h"
#include "support/provider_environment.h"

namespace quennal::engine::core {
namespace {

using agents::all_prebuilt;
using agents::PrebuiltAgent;

// Clears the provider variables for a test and puts them back afterwards.
class PrebuiltRunTest : public ::testing::Test {
 protected:
  // The parsed result of a run that must succeed.
  json::Object run(std::string_view name, std::string_view input,
                   std::optional<std::string_view> options = std::nullopt) {
    auto outcome = run_prebuilt(name, input, options);
    // A failed run is recorded here, and an empty object is returned so that the caller's
    // comparison fails rather than the test crashing on a missing value.
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (!outcome) return {};
    return json::parse(*outcome)->as_object();
  }

  // Held for the whole test, so the variables a test sets are put back when it ends.
  test_support::ScopedProviderEnvironment environment_;
};

// What the mock's answer leaves in an agent's output channel in every run here.
const json::Value kDone = json::Object{{"approvalRequests", json::Array{}},
                                       {"reasoning", "thought:FINAL: done\nfinal:done"},
                                       {"requiresHumanReview", false}};

TEST_F(PrebuiltRunTest, EveryAgentCompletesOnTheMock) {
  // The same input goes to every agent, and only the output channel name differs in the expected
  // result.
  for (const PrebuiltAgent& agent : all_prebuilt()) {
    SCOPED_TRACE(agent.name);
    const json::Object result = run(agent.name, "{\"text\":\"hello\"}");
    EXPECT_EQ(result,
              (json::Object{
                  {"channels", json::Object{{"input", json::Object{{"text", "hello"}}},
                                            {agent.output_channel, kDone}}},
                  {"resolvedModel", json::Object{{"model", "mock-model"}, {"provider", "mock"}}},
                  {"status", "completed"}}));
  }
}

TEST_F(PrebuiltRunTest, ResultTextIsCompactWithSortedKeys) {
  auto outcome = run_prebuilt("titleGenerator", "7", std::nullopt);
  ASSERT_TRUE(outcome);
  // The input "7" stays a bare number. Keys are sorted at every level: channels, resolvedModel,
  // status at the top, and approvalRequests, reasoning, requiresHumanReview inside the answer.
  EXPECT_EQ(*outcome,
            "{\"channels\":{\"input\":7,\"title\":{\"approvalRequests\":[],\"reasoning\":"
            "\"thought:FINAL: done\\nfinal:done\",\"requiresHumanReview\":false}},"
            "\"resolvedModel\":{\"model\":\"mock-model\",\"provider\":\"mock\"},"
            "\"status\":\"completed\"}");
}

TEST_F(PrebuiltRunTest, InputOfAnyKindIsStoredUnchanged) {
  // A string, an array, null and a negative number are each stored exactly as they parse; the 2.0
  // in the array is compared as a parsed value.
  for (std::string_view input : {"\"just text\"", "[1,2.0,null]", "null", "-3"}) {
    SCOPED_TRACE(input);
    const json::Object result = run("summarizer", input);
    EXPECT_EQ(*result.find("channels")->as_object().find("input"), *json::parse(input));
  }
}

TEST_F(PrebuiltRunTest, OptionsOverrideTheResolution) {
  struct Case {
    std::optional<std::string_view> options;
    json::Object resolved;
  };
  // "null" acts like no options. A provider alone gets that provider's model for the tier. A
  // provider with a model is taken as given. A model alone keeps the mock provider.
  const std::vector<Case> cases = {
      {"null", {{"model", "mock-model"}, {"provider", "mock"}}},
      // No key: resolved to anthropic, answered by the mock filed for it.
      {R"({"provider":"anthropic"})", {{"model", "claude-sonnet-4-6"}, {"provider", "anthropic"}}},
      {R"({"provider":"openai","model":"gpt"})", {{"model", "gpt"}, {"provider", "openai"}}},
      {R"({"model":"tiny"})", {{"model", "tiny"}, {"provider", "mock"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.value_or("none"));
    const json::Object result = run("refundApprover", "{}", c.options);
    EXPECT_EQ(*result.find("resolvedModel"), json::Value(c.resolved));
    EXPECT_EQ(*result.find("status"), json::Value("completed"));
    EXPECT_EQ(*result.find("channels")->as_object().find("refundDecision"), kDone);
  }
}

TEST_F(PrebuiltRunTest, OllamaNeedsTheSwitchSetToExactlyOne) {
  // "true" does not turn the local provider on. Naming it in the override still resolves to it,
  // with its tier model.
  setenv("QUENNAL_USE_OLLAMA", "true", 1);
  const json::Object result = run("summarizer", "{}", R"({"provider":"ollama"})");
  EXPECT_EQ(*result.find("resolvedModel"),
            json::Value(json::Object{{"model", "mistral"}, {"provider", "ollama"}}));
  EXPECT_EQ(*result.find("channels")->as_object().find("summary"), kDone);
}

TEST_F(PrebuiltRunTest, ArgumentFaultsAreReportedInOrder) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::optional<std::string_view> options;
    std::string error;
  };
  // The name is checked first, so a wrong name is reported even when the input and options are
  // also bad. The input JSON is checked next, and the options last.
  const std::vector<Case> cases = {
      {"Summarizer", "{", "[]", "unknown prebuilt agent 'Summarizer'"},
      {"summarizer ", "{}", std::nullopt, "unknown prebuilt agent 'summarizer '"},
      {"summarizer", "{", "[]",
       "invalid input JSON: EOF while parsing an object at line 1 column 1"},
      {"summarizer", "{}", "[]", "override must be a JSON object"},
      {"summarizer", "{}", R"({"provider":"Anthropic"})", "unknown provider 'Anthropic'"},
      {"summarizer", "{}", "{",
       "invalid override JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto outcome = run_prebuilt(c.name, c.input, c.options);
    ASSERT_FALSE(outcome);
    // The kind and the whole message must match.
    EXPECT_EQ(outcome.error(), (Error{ErrorKind::kGeneral, c.error}));
  }
}

}  // namespace
}  // namespace quennal::engine::core
