/*
 * Names the capability tiers, states each provider's default model and which model names its
 * service takes, and turns a tier plus an optional override into a provider and model. ModelPolicy
 * keeps a preference order and a per-provider table of tier models. resolve checks that order
 * against the caller's available list, using first_available and model_for as lookups, and ends at
 * kFallbackProvider and kFallbackModel when nothing matches. available_from_env filters the same
 * order through usable_from_env.
 */
#include "llm-gateway/model_policy.h"

#include <algorithm>
#include <array>

#include "llm-gateway/env.h"

namespace quennal::llm {

namespace {

constexpr std::string_view kClaudePrefix = "claude-";
// Names the engine gives requests that no OpenAI-compatible service serves.
constexpr std::array<std::string_view, 3> kEngineModelNames = {"mock", "mock-model", "react-agent"};

}  // namespace

std::string_view name_of(ModelTier tier) { return kModelTierNames[static_cast<std::size_t>(tier)]; }

std::optional<ModelTier> tier_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kModelTierNames); ++i) {
    if (kModelTierNames[i] == name) return static_cast<ModelTier>(i);
  }
  return std::nullopt;
}

std::string_view default_model(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::kAnthropic: return "claude-opus-4-8";
    case LlmProvider::kMistral: return "mistral-small-latest";
    case LlmProvider::kOllama: return "mistral";
    case LlmProvider::kOpenai:
    case LlmProvider::kMock: break;
  }
  // Openai and mock fall through to an empty view.
  return {};
}

bool serves_model(LlmProvider provider, std::string_view model) {
  switch (provider) {
    case LlmProvider::kAnthropic: return model.starts_with(kClaudePrefix);
    case LlmProvider::kOpenai:
    case LlmProvider::kMistral:
    case LlmProvider::kOllama:
      // For example, "gpt-4o" and "mock-models" pass, while "", "claude-3" and "mock-model" do
      // not.
      return !model.empty() && !model.starts_with(kClaudePrefix) &&
             std::ranges::find(kEngineModelNames, model) == kEngineModelNames.end();
    case LlmProvider::kMock: break;
  }
  // Mock falls through to here and takes any name, the empty one included.
  return true;
}

ModelPolicy::ModelPolicy()
    : preference_{LlmProvider::kAnthropic, LlmProvider::kMistral, LlmProvider::kOllama},
      models_{
          {LlmProvider::kAnthropic,
           {{ModelTier::kFrontier, "claude-opus-4-8"},
            {ModelTier::kBalanced, "claude-sonnet-4-6"},
            {ModelTier::kFast, "claude-haiku-4-5"},
            {ModelTier::kCreative, "claude-fable-5"}}},
          {LlmProvider::kMistral,
           {{ModelTier::kFrontier, "mistral-large-latest"},
            {ModelTier::kBalanced, "mistral-medium-latest"},
            {ModelTier::kFast, "mistral-small-latest"},
            {ModelTier::kCreative, "mistral-large-latest"}}},
          {LlmProvider::kOllama,
           {{ModelTier::kFrontier, "mistral"},
            {ModelTier::kBalanced, "mistral"},
            {ModelTier::kFast, "mistral"},
            {ModelTier::kCreative, "mistral"}}},
      } {}

std::vector<LlmProvider> ModelPolicy::available_from_env() const {
  std::vector<LlmProvider> available;
  // copy_if walks preference_, so the result keeps preference order whatever the environment
  // offers.
  std::ranges::copy_if(preference_, std::back_inserter(available), usable_from_env);
  return available;
}

ModelChoice ModelPolicy::resolve(ModelTier tier, std::span<const LlmProvider> available,
                                 const ModelOverride& override_choice) const {
  // With no override, the first provider in preference order that is available and has a model for
  // the tier wins; only this path marks the choice recommended.
  if (!override_choice.provider && !override_choice.model) {
    for (LlmProvider provider : preference_) {
      if (std::ranges::find(available, provider) == available.end()) continue;
      if (auto model = model_for(provider, tier)) return {provider, std::move(*model), true};
    }
    return {kFallbackProvider, std::string(kFallbackModel), false};
  }
  // A partial override fills in the missing half. With no provider, the first available one in
  // preference order is used, else mock. With no model, that provider's model for the tier is
  // used, else the fallback model, so {openai, no model} gives "mock-model".
  LlmProvider provider = override_choice.provider
                             ? *override_choice.provider
                             : first_available(available).value_or(kFallbackProvider);
  std::string model = override_choice.model
                          ? *override_choice.model
                          : model_for(provider, tier).value_or(std::string(kFallbackModel));
  return {provider, std::move(model), false};
}

std::optional<LlmProvider> ModelPolicy::first_available(
    std::span<const LlmProvider> available) const {
  for (LlmProvider provider : preference_) {
    if (std::ranges::find(available, provider) != available.end()) return provider;
  }
  return std::nullopt;
}

// Empty for providers without a row, such as openai and mock, and for a tier missing from a row.
std::optional<std::string> ModelPolicy::model_for(LlmProvider provider, ModelTier tier) const {
  auto row = models_.find(provider);
  if (row == models_.end()) return std::nullopt;
  auto entry = row->second.find(tier);
  if (entry == row->second.end()) return std::nullopt;
  return entry->second;
}

}  // namespace quennal::llm
