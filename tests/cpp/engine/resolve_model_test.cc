/*
 * Covers how models are chosen. available_providers reads the provider switches from the
 * environment. resolve_model picks a provider and model for a tier, either from the environment or
 * from a given provider list, then applies an optional override and reports bad input as kGeneral
 * errors. write_model_choice fixes the key order of the result. Tests that read the environment
 * use a fixture, so one test's variables do not leak into another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "engine/core.h"
#include "engine/entry_json.h"
#include "support/provider_environment.h"

namespace quennal::engine::core {
namespace {

// Clears the provider variables for each test and puts the originals back.
class EnvironmentTest : public ::testing::Test {
 protected:
  // Sets the given variables through ScopedProviderEnvironment. Each loop case calls it with its
  // own map before it resolves anything.
  static void set_environment(const std::map<std::string, std::string>& values) {
    test_support::ScopedProviderEnvironment::set(values);
  }

 private:
  // Lives for exactly one test, so the restore that the class comment describes happens when that
  // test ends.
  test_support::ScopedProviderEnvironment environment_;
};

using ModelPolicyEnvironmentTest = EnvironmentTest;

TEST_F(ModelPolicyEnvironmentTest, AvailabilityAndResolutionFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string providers;
    std::string frontier;
    std::string creative;
  };
  // The answer when no usable provider is found: the mock, never marked recommended.
  const std::string kMockChoice = R"({"provider":"mock","model":"mock-model","recommended":false})";
  // An empty key or a key holding invalid UTF-8 counts as absent. The local switch counts only
  // when it is exactly "1", so "true", " 1" and "01" are all ignored. With three providers
  // available, the first one listed is chosen, and the two tiers may map to different models on
  // it. A choice taken from what is available is marked recommended.
  const Case cases[] = {
      {{}, "[]", kMockChoice, kMockChoice},
      {{{"ANTHROPIC_API_KEY", ""}}, "[]", kMockChoice, kMockChoice},
      {{{"ANTHROPIC_API_KEY", "bad\xff"}}, "[]", kMockChoice, kMockChoice},
      {{{"QUENNAL_USE_OLLAMA", "1"}},
       R"(["ollama"])",
       R"({"provider":"ollama","model":"mistral","recommended":true})",
       R"({"provider":"ollama","model":"mistral","recommended":true})"},
      {{{"QUENNAL_USE_OLLAMA", "true"}}, "[]", kMockChoice, kMockChoice},
      {{{"QUENNAL_USE_OLLAMA", " 1"}}, "[]", kMockChoice, kMockChoice},
      {{{"QUENNAL_USE_OLLAMA", "01"}}, "[]", kMockChoice, kMockChoice},
      {{{"MISTRAL_API_KEY", "m"}},
       R"(["mistral"])",
       R"({"provider":"mistral","model":"mistral-large-latest","recommended":true})",
       R"({"provider":"mistral","model":"mistral-large-latest","recommended":true})"},
      {{{"QUENNAL_USE_OLLAMA", "1"}, {"MISTRAL_API_KEY", "m"}, {"ANTHROPIC_API_KEY", "a"}},
       R"(["anthropic","mistral","ollama"])",
       R"({"provider":"anthropic","model":"claude-opus-4-8","recommended":true})",
       R"({"provider":"anthropic","model":"claude-fable-5","recommended":true})"},
  };
  for (const Case& c : cases) {
    set_environment(c.environment);
    std::string label = testing::PrintToString(c.environment);
    // The provider list is compared as compact JSON text.
    EXPECT_EQ(available_providers(), c.providers) << label;
    EXPECT_EQ(resolve_model("frontier", std::nullopt, std::nullopt), c.frontier) << label;
    EXPECT_EQ(resolve_model("creative", std::nullopt, std::nullopt), c.creative) << label;
  }
}

TEST_F(ModelPolicyEnvironmentTest, OverridesAgainstTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string tier;
    std::string override_json;
    std::string choice;
  };
  // Naming a provider is honoured even when it is not available, but the choice is then not
  // recommended. One named provider comes back with the mock model name for "fast". Giving only a
  // model keeps the provider that resolution would pick, falling back to the mock when none is
  // available. A null override, null fields and unknown keys change nothing and leave the choice
  // recommended.
  const Case cases[] = {
      {{},
       "balanced",
       R"({"provider":"mistral"})",
       R"({"provider":"mistral","model":"mistral-medium-latest","recommended":false})"},
      {{},
       "fast",
       R"({"provider":"openai"})",
       R"({"provider":"openai","model":"mock-model","recommended":false})"},
      {{},
       "fast",
       R"({"provider":"mock"})",
       R"({"provider":"mock","model":"mock-model","recommended":false})"},
      {{{"ANTHROPIC_API_KEY", "a"}},
       "fast",
       R"({"model":"my-model"})",
       R"({"provider":"anthropic","model":"my-model","recommended":false})"},
      {{{"QUENNAL_USE_OLLAMA", "1"}, {"MISTRAL_API_KEY", "m"}},
       "fast",
       R"({"model":"my-model"})",
       R"({"provider":"mistral","model":"my-model","recommended":false})"},
      {{},
       "fast",
       R"({"model":"my-model"})",
       R"({"provider":"mock","model":"my-model","recommended":false})"},
      {{{"ANTHROPIC_API_KEY", "a"}},
       "fast",
       R"({"provider":"ollama","model":"llama3"})",
       R"({"provider":"ollama","model":"llama3","recommended":false})"},
      {{{"ANTHROPIC_API_KEY", "a"}},
       "fast",
       "null",
       R"({"provider":"anthropic","model":"claude-haiku-4-5","recommended":true})"},
      {{{"ANTHROPIC_API_KEY", "a"}},
       "fast",
       R"({"provider":null,"model":null,"other":1})",
       R"({"provider":"anthropic","model":"claude-haiku-4-5","recommended":true})"},
  };
  for (const Case& c : cases) {
    set_environment(c.environment);
    EXPECT_EQ(resolve_model(c.tier, std::nullopt, c.override_json), c.choice) << c.override_json;
  }
}

// The given list replaces the environment entirely. Duplicates and order in it do not change the
// pick, so ["ollama","mistral","ollama"] still resolves as ["mistral"] does. A list that yields
// nothing for the tier, or holds only the mock, falls back to the unrecommended mock.
TEST(ResolveModelTest, GivenAvailableListTakesThePlaceOfTheEnvironment) {
  struct Case {
    std::string available;
    std::string choice;
  };
  const Case cases[] = {
      {R"(["mistral"])",
       R"({"provider":"mistral","model":"mistral-medium-latest","recommended":true})"},
      {R"(["ollama","mistral","ollama"])",
       R"({"provider":"mistral","model":"mistral-medium-latest","recommended":true})"},
      {R"(["openai"])", R"({"provider":"mock","model":"mock-model","recommended":false})"},
      {R"(["mock"])", R"({"provider":"mock","model":"mock-model","recommended":false})"},
      {"[]", R"({"provider":"mock","model":"mock-model","recommended":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_model("balanced", c.available, std::nullopt), c.choice) << c.available;
  }
}

TEST(ResolveModelTest, ErrorTexts) {
  struct Case {
    std::string tier;
    std::optional<std::string> available;
    std::optional<std::string> override_json;
    std::string error;
  };
  // Tier names match by case, so "Frontier" is unknown. Provider names also match by case. The
  // provider field is checked before the model field, so a bad provider is reported even when the
  // model is bad too. A string or array override is rejected before any of its fields are read.
  const Case cases[] = {
      {"Frontier", "[]", std::nullopt, "unknown model tier 'Frontier'"},
      {"", "[]", std::nullopt, "unknown model tier ''"},
      {"fast", "[\"gpt\"]", std::nullopt,
       "invalid available providers JSON: unknown variant `gpt`, expected one of `openai`, "
       "`anthropic`, `mistral`, `ollama`, `mock` at line 1 column 6"},
      {"fast", "[\"mock\"", std::nullopt, "invalid available providers JSON: "},
      {"fast", "{}", std::nullopt, "invalid available providers JSON: "},
      {"fast", "[] x", std::nullopt, "invalid available providers JSON: "},
      {"fast", "[]", "{", "invalid override JSON: "},
      {"fast", "[]", "[]", "override must be a JSON object"},
      {"fast", "[]", "\"mistral\"", "override must be a JSON object"},
      {"fast", "[]", R"({"provider":1})", "override.provider must be a string"},
      {"fast", "[]", R"({"provider":1,"model":2})", "override.provider must be a string"},
      {"fast", "[]", R"({"provider":"Mistral"})", "unknown provider 'Mistral'"},
      {"fast", "[]", R"({"model":["m"]})", "override.model must be a string"},
  };
  for (const Case& c : cases) {
    auto result = resolve_model(c.tier, c.available, c.override_json);
    ASSERT_FALSE(result) << c.tier;
    // Every failure in this table is reported as kGeneral, whatever caused it.
    EXPECT_EQ(result.error().kind, ErrorKind::kGeneral);
    const std::string& message = result.error().message;
    // Texts ending in ": " are checked as prefixes: the rest is the reader's.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
      // A message may not stop at the prefix; the reader's own text must follow it.
      EXPECT_GT(message.size(), c.error.size());
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

TEST(ModelChoiceTest, KeysKeepTheirDeclaredOrder) {
  // The quote in the model name comes back escaped, and the keys are written as provider, model,
  // recommended.
  EXPECT_EQ(write_model_choice({llm::LlmProvider::kOllama, "m\"x", true}),
            R"({"provider":"ollama","model":"m\"x","recommended":true})");
}

}  // namespace
}  // namespace quennal::engine::core
