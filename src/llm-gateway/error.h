// The one failure type of the gateway and its adapters.
#pragma once

#include <string>
#include <variant>

#include "llm-gateway/messages.h"

namespace quennal::llm {

class LlmError {
 public:
  // No adapter is registered for the request's provider.
  struct NoAdapter {
    LlmProvider provider;
    friend bool operator==(const NoAdapter&, const NoAdapter&) = default;
  };
  // An adapter failed: transport, status, decoding, credentials, empty script.
  struct Provider {
    std::string message;
    friend bool operator==(const Provider&, const Provider&) = default;
  };

  static LlmError no_adapter(LlmProvider provider) { return LlmError(NoAdapter{provider}); }
  static LlmError provider(std::string message) { return LlmError(Provider{std::move(message)}); }

  const std::variant<NoAdapter, Provider>& variant() const { return variant_; }

  // "no adapter registered for provider 'Ollama'" or "provider error: {message}".
  std::string message() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;

 private:
  explicit LlmError(std::variant<NoAdapter, Provider> variant) : variant_(std::move(variant)) {}

  std::variant<NoAdapter, Provider> variant_;
};

}  // namespace quennal::llm
