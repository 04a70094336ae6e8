// The one failure type of the gateway and its adapters.
#pragma once

#include <string>
#include <string_view>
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
    // The service that failed, as people know it: "Anthropic", "Mistral",
    // "Ollama" or a named endpoint's base URL; empty when no service was
    // reached.
    std::string service_label;
    friend bool operator==(const Provider&, const Provider&) = default;
  };

  static LlmError no_adapter(LlmProvider provider) { return LlmError(NoAdapter{provider}); }
  static LlmError provider(std::string message, std::string service_label = {}) {
    return LlmError(Provider{std::move(message), std::move(service_label)});
  }

  const std::variant<NoAdapter, Provider>& variant() const { return variant_; }

  // "no adapter registered for provider 'Ollama'" or "provider error: {message}".
  std::string message() const;
  // Which service failed, for log records, events and outcomes (never part of
  // message()); empty when none was reached.
  std::string_view service_label() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;

 private:
  explicit LlmError(std::variant<NoAdapter, Provider> variant) : variant_(std::move(variant)) {}

  std::variant<NoAdapter, Provider> variant_;
};

}  // namespace quennal::llm
