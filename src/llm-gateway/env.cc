/*
 * Reads provider keys and switches from the process environment at the moment they are needed, and
 * turns them into provider adapters. access_from_env gathers the key and the endpoint for a
 * ModelChoice into a ProviderAccess, or returns a message naming what to set. make_adapter then
 * builds the adapter from that access alone, without reading the environment again, and
 * adapter_from_env chains the two. env_key is built on env_text, so a value that is not valid
 * UTF-8, or that is empty, counts as unset.
 */
#include "llm-gateway/env.h"

#include <cstdlib>

#include "base/internal_fault.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"
#include "text/utf8.h"

namespace quennal::llm {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Invalid UTF-8 is treated as unset rather than repaired, so a malformed value is never
  // returned.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_key(const char* name) {
  auto value = env_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool usable_from_env(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::kAnthropic: return env_key(kAnthropicKeyVariable).has_value();
    case LlmProvider::kMistral: return env_key(kMistralKeyVariable).has_value();
    // Only the exact text "1" turns it on; "true", "yes" or "1 " all leave the provider unusable.
    case LlmProvider::kOllama: return env_text(kOllamaSwitchVariable) == "1";
    // openai needs an endpoint that the caller names and mock answers from a script, so the
    // environment alone makes neither usable.
    case LlmProvider::kOpenai:
    case LlmProvider::kMock: return false;
  }
  return false;
}

std::expected<ProviderAccess, std::string> access_from_env(
    const ModelChoice& choice, const std::optional<Endpoint>& endpoint) {
  // Builds the failure for a missing key: "set ", the variable's name, " (not empty) to use
  // provider ", then name_of(choice.provider).
  auto needs = [&](const std::string& variable) {
    return std::unexpected("set " + variable + " (not empty) to use provider " +
                           std::string(name_of(choice.provider)));
  };
  // Starts with no key and no endpoint; each case fills in only what its provider uses.
  ProviderAccess access{choice, std::nullopt, std::nullopt};
  switch (choice.provider) {
    case LlmProvider::kAnthropic:
    case LlmProvider::kMistral: {
      const char* variable =
          choice.provider == LlmProvider::kAnthropic ? kAnthropicKeyVariable : kMistralKeyVariable;
      access.key = env_key(variable);
      if (!access.key) return needs(variable);
      return access;
    }
    case LlmProvider::kOllama:
      if (!usable_from_env(LlmProvider::kOllama)) {
        return std::unexpected("set " + std::string(kOllamaSwitchVariable) +
                               "=1 to use a local Ollama server");
      }
      return access;
    case LlmProvider::kOpenai:
      if (!endpoint) return std::unexpected(std::string("provider openai needs an endpoint"));
      access.endpoint = endpoint;
      // An endpoint without key_variable is a keyless server and passes with no key; one that
      // names a variable fails when that variable is unset or empty.
      if (endpoint->key_variable) {
        access.key = env_key(endpoint->key_variable->c_str());
        if (!access.key) return needs(*endpoint->key_variable);
      }
      return access;
    // mock leaves the switch and reaches the failure below, as does any enum value outside the
    // listed cases.
    case LlmProvider::kMock: break;
  }
  return std::unexpected(std::string("provider mock answers only from scripted replies"));
}

namespace {

// An adapter for a caller-named endpoint, in the protocol it speaks, sending
// the endpoint's model as it is named.
std::unique_ptr<LlmProviderAdapter> endpoint_adapter(const Endpoint& endpoint,
                                                     const std::optional<std::string>& key,
                                                     const std::string& model) {
  // Only the messages protocol gets its own adapter; kOpenAiCompatible and any other value reach
  // the OpenAI-compatible adapter below, and both adapters report kOpenai as their provider.
  switch (endpoint.protocol) {
    case EndpointProtocol::kAnthropicMessages:
      return std::make_unique<AnthropicAdapter>(
          model, std::make_unique<HttpAnthropicPort>(key, endpoint.base_url), LlmProvider::kOpenai);
    case EndpointProtocol::kOpenAiCompatible: break;
  }
  return std::make_unique<OpenAiCompatibleAdapter>(
      LlmProvider::kOpenai, model, std::make_unique<HttpPort>(endpoint.base_url, key));
}

}  // namespace

// Expects access from a successful access_from_env: it dereferences the key without a check for
// anthropic and mistral, and the endpoint for openai.
std::unique_ptr<LlmProviderAdapter> make_adapter(const ProviderAccess& access) {
  const ModelChoice& choice = access.choice;
  std::optional<std::string> model;
  // An empty model name becomes nullopt, which leaves the mistral and ollama factories to choose a
  // model; the anthropic adapter is built with default_model, and an endpoint receives
  // choice.model as it is.
  if (!choice.model.empty()) model = choice.model;
  switch (choice.provider) {
    case LlmProvider::kAnthropic:
      return std::make_unique<AnthropicAdapter>(std::string(default_model(LlmProvider::kAnthropic)),
                                                std::make_unique<HttpAnthropicPort>(*access.key));
    case LlmProvider::kMistral:
      return OpenAiCompatibleAdapter::mistral(*access.key, std::move(model));
    case LlmProvider::kOllama: return OpenAiCompatibleAdapter::ollama(std::move(model));
    case LlmProvider::kOpenai: return endpoint_adapter(*access.endpoint, access.key, choice.model);
    case LlmProvider::kMock: break;
  }
  // Reached for mock, which access_from_env never approves, so getting here means the access did
  // not come from that check.
  throw InternalFault("the environment configures no adapter for provider mock");
}

std::expected<std::unique_ptr<LlmProviderAdapter>, std::string> adapter_from_env(
    const ModelChoice& choice, const std::optional<Endpoint>& endpoint) {
  auto access = access_from_env(choice, endpoint);
  // The failure text passes through unchanged; on success the adapter is built from the access
  // just read, so the environment is read only once.
  if (!access) return std::unexpected(std::move(access.error()));
  return make_adapter(*access);
}

}  // namespace quennal::llm
