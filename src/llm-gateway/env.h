// The process environment's provider settings, read during the call that
// needs them, and the one way from a resolved provider to its adapter.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "llm-gateway/gateway.h"
#include "llm-gateway/model_policy.h"

namespace quennal::llm {

inline constexpr const char* kAnthropicKeyVariable = "ANTHROPIC_API_KEY";
inline constexpr const char* kMistralKeyVariable = "MISTRAL_API_KEY";
inline constexpr const char* kOllamaSwitchVariable = "QUENNAL_USE_OLLAMA";
// Every variable that makes a provider usable.
inline constexpr std::array<const char*, 3> kProviderVariables = {
    kAnthropicKeyVariable, kMistralKeyVariable, kOllamaSwitchVariable};

// The variable's value when it is set and valid UTF-8, else nullopt.
std::optional<std::string> env_text(const char* name);
// A key: set, valid UTF-8 and not empty; an empty key counts as absent.
std::optional<std::string> env_key(const char* name);
// Whether the environment makes the provider usable: its key is there, or
// for ollama QUENNAL_USE_OLLAMA is exactly "1". Never openai or mock.
bool usable_from_env(LlmProvider provider);

// The wire format a caller-named service speaks.
enum class EndpointProtocol : std::uint8_t { kOpenAiCompatible, kAnthropicMessages };

// A service named by the caller: its base URL, the name of the variable that
// holds its key (none for a server without one) and the protocol it speaks.
struct Endpoint {
  std::string base_url;
  std::optional<std::string> key_variable;
  EndpointProtocol protocol = EndpointProtocol::kOpenAiCompatible;
};

// What an adapter for a resolved choice needs from the environment, read
// once: the key (anthropic, mistral, an endpoint that names its variable)
// and the endpoint. Fails, with a text naming the variable to set, when the
// provider is not usable; openai needs an endpoint; mock has no adapter from
// the environment.
struct ProviderAccess {
  ModelChoice choice;
  std::optional<std::string> key;
  std::optional<Endpoint> endpoint;
};
std::expected<ProviderAccess, std::string> access_from_env(
    const ModelChoice& choice, const std::optional<Endpoint>& endpoint = std::nullopt);

// A new adapter over that access, answering for the choice's provider. An
// endpoint gets the adapter of its protocol on its base URL, with the key (if
// any) in that protocol's header, and the choice's model sent as named. Each
// adapter has a client of its own, which serves one request at a time.
std::unique_ptr<LlmProviderAdapter> make_adapter(const ProviderAccess& access);

// make_adapter of access_from_env.
std::expected<std::unique_ptr<LlmProviderAdapter>, std::string> adapter_from_env(
    const ModelChoice& choice, const std::optional<Endpoint>& endpoint = std::nullopt);

}  // namespace quennal::llm
