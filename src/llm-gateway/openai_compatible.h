// The adapter for OpenAI-compatible chat-completion services: Mistral's API
// and a local Ollama server share one mapping.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "llm-gateway/gateway.h"
#include "llm-gateway/http.h"

namespace quennal::llm {

// Posts one request body and gives the reply body. Shared between threads.
class OpenAiCompatiblePort {
 public:
  virtual ~OpenAiCompatiblePort() = default;
  virtual std::expected<json::Value, LlmError> send(json::Value body) const = 0;
};

// Posts to {base_url}/chat/completions, with the key as a bearer token when
// there is a non-empty one.
class HttpPort final : public OpenAiCompatiblePort {
 public:
  // Trailing "/" of base_url are dropped.
  HttpPort(std::string base_url, std::optional<std::string> api_key, HttpTimeouts timeouts = {});

  std::expected<json::Value, LlmError> send(json::Value body) const override;

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  HttpClient client_;
};

class OpenAiCompatibleAdapter final : public LlmProviderAdapter {
 public:
  static constexpr std::string_view kMistralBaseUrl = "https://api.mistral.ai/v1";
  static constexpr std::string_view kMistralDefaultModel = "mistral-small-latest";
  static constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
  static constexpr std::string_view kOllamaDefaultModel = "mistral";

  OpenAiCompatibleAdapter(LlmProvider provider, std::string default_model,
                          std::unique_ptr<const OpenAiCompatiblePort> port)
      : provider_(provider), default_model_(std::move(default_model)), port_(std::move(port)) {}

  static std::unique_ptr<OpenAiCompatibleAdapter> mistral(std::string api_key,
                                                          std::optional<std::string> model = {});
  static std::unique_ptr<OpenAiCompatibleAdapter> ollama(std::optional<std::string> model = {},
                                                         std::optional<std::string> base_url = {});

  LlmProvider provider() const override { return provider_; }
  // A reply that does not have the chat-completion shape counts as empty.
  LlmResult complete(LlmRequest request) const override;

 private:
  LlmProvider provider_;
  std::string default_model_;
  std::unique_ptr<const OpenAiCompatiblePort> port_;
};

}  // namespace quennal::llm
