// Capability tiers, the table that maps them to models, and which models
// each provider's service takes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm-gateway/messages.h"

namespace quennal::llm {

enum class ModelTier : std::uint8_t { kFrontier, kBalanced, kFast, kCreative };

inline constexpr std::string_view kModelTierNames[] = {"frontier", "balanced", "fast", "creative"};

std::string_view name_of(ModelTier tier);
// Exactly one of the four names.
std::optional<ModelTier> tier_named(std::string_view name);

struct ModelChoice {
  LlmProvider provider = LlmProvider::kMock;
  std::string model;
  bool recommended = false;  // straight from the policy's table, no override

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// A caller's override: either part may be missing.
struct ModelOverride {
  std::optional<LlmProvider> provider;
  std::optional<std::string> model;

  friend bool operator==(const ModelOverride&, const ModelOverride&) = default;
};

// The model an adapter for the provider uses when a request names none of
// its models: anthropic "claude-opus-4-8", mistral "mistral-small-latest",
// ollama "mistral". Empty for openai, whose endpoint's model the caller
// names, and for mock.
std::string_view default_model(LlmProvider provider);

// Whether the provider's service takes the model as one of its own; an
// adapter sends such a model unchanged and replaces any other by its default
// model. Anthropic takes the "claude-" models. The OpenAI-compatible
// services (openai, mistral, ollama) take every model except the empty one,
// the "claude-" ones and the engine's own names "mock", "mock-model" and
// "react-agent" (exact matches only). Mock takes every model.
bool serves_model(LlmProvider provider, std::string_view model);

// The choice used when nothing else applies.
inline constexpr LlmProvider kFallbackProvider = LlmProvider::kMock;
inline constexpr std::string_view kFallbackModel = "mock-model";

class ModelPolicy {
 public:
  // The built-in table: anthropic, then mistral, then ollama.
  ModelPolicy();

  // The providers the environment makes usable, in preference order; read
  // afresh on every call.
  std::vector<LlmProvider> available_from_env() const;

  // Never fails: the fallback covers every case. Only membership in
  // available matters.
  ModelChoice resolve(ModelTier tier, std::span<const LlmProvider> available,
                      const ModelOverride& override_choice) const;

 private:
  std::optional<LlmProvider> first_available(std::span<const LlmProvider> available) const;
  std::optional<std::string> model_for(LlmProvider provider, ModelTier tier) const;

  std::vector<LlmProvider> preference_;
  std::map<LlmProvider, std::map<ModelTier, std::string>> models_;
};

}  // namespace quennal::llm
