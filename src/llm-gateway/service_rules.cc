/*
 * Maps a provider to one of a few fixed rule constants, returned by value.
 */
#include "llm-gateway/service_rules.h"

namespace quennal::llm {

namespace {

constexpr ServiceRules kAnthropic{"Anthropic", 1.0, std::nullopt, "max_tokens"};
constexpr ServiceRules kOpenAi{"OpenAI", 2.0, 4, "max_completion_tokens"};
constexpr ServiceRules kMistral{"Mistral", 1.5, std::nullopt, "max_tokens"};
constexpr ServiceRules kOllama{"Ollama", 2.0, std::nullopt, "max_tokens"};
constexpr ServiceRules kMock{"the mock", 2.0, std::nullopt, "max_tokens"};

}  // namespace

ServiceRules rules_of(LlmProvider provider, bool messages_api) {
  switch (provider) {
    case LlmProvider::kAnthropic: return kAnthropic;
    // An openai endpoint speaking the Messages API gets Anthropic's rules: temperature up to 1 and
    // the max_tokens field.
    case LlmProvider::kOpenai: return messages_api ? kAnthropic : kOpenAi;
    case LlmProvider::kMistral: return kMistral;
    case LlmProvider::kOllama: return kOllama;
    case LlmProvider::kMock: break;
  }
  // Because kMock is returned after the switch, a provider value matching no case also gets the
  // mock's lenient rules.
  return kMock;
}

}  // namespace quennal::llm
