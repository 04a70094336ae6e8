#include "llm-gateway/env.h"

#include <cstdlib>

#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"
#include "llm-gateway/utf8.h"

namespace quennal::llm {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_key(const char* name) {
  auto value = env_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool usable_from_env(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::kAnthropic:
      return env_key(kAnthropicKeyVariable).has_value();
    case LlmProvider::kMistral:
      return env_key(kMistralKeyVariable).has_value();
    case LlmProvider::kOllama:
      return env_text(kOllamaSwitchVariable) == "1";
    case LlmProvider::kOpenai:
    case LlmProvider::kMock:
      return false;
  }
  return false;
}

std::expected<std::unique_ptr<LlmProviderAdapter>, std::string> adapter_from_env(
    const ModelChoice& choice, const std::optional<Endpoint>& endpoint) {
  auto needs = [&](const char* variable) {
    return std::unexpected("set " + std::string(variable) + " (not empty) to use provider " +
                           std::string(name_of(choice.provider)));
  };
  std::optional<std::string> model;
  if (!choice.model.empty()) model = choice.model;
  switch (choice.provider) {
    case LlmProvider::kAnthropic: {
      auto key = env_key(kAnthropicKeyVariable);
      if (!key) return needs(kAnthropicKeyVariable);
      return std::make_unique<AnthropicAdapter>(std::string(AnthropicAdapter::kDefaultModel),
                                                std::make_unique<HttpAnthropicPort>(std::move(*key)));
    }
    case LlmProvider::kMistral: {
      auto key = env_key(kMistralKeyVariable);
      if (!key) return needs(kMistralKeyVariable);
      return OpenAiCompatibleAdapter::mistral(std::move(*key), std::move(model));
    }
    case LlmProvider::kOllama:
      if (!usable_from_env(LlmProvider::kOllama)) {
        return std::unexpected("set " + std::string(kOllamaSwitchVariable) +
                               "=1 to use a local Ollama server");
      }
      return OpenAiCompatibleAdapter::ollama(std::move(model));
    case LlmProvider::kOpenai: {
      if (!endpoint) return std::unexpected(std::string("provider openai needs an endpoint"));
      std::optional<std::string> key;
      if (endpoint->key_variable) {
        key = env_key(endpoint->key_variable->c_str());
        if (!key) return needs(endpoint->key_variable->c_str());
      }
      return std::make_unique<OpenAiCompatibleAdapter>(
          LlmProvider::kOpenai, choice.model,
          std::make_unique<HttpPort>(endpoint->base_url, std::move(key)));
    }
    case LlmProvider::kMock:
      break;
  }
  return std::unexpected(std::string("provider mock answers only from scripted replies"));
}

}  // namespace quennal::llm
