/*
 * Converts between LlmProvider and its names by using the enum's value as an index into name
 * tables, so both tables must follow the enum's order entry for entry.
 */
#include "llm-gateway/types.h"

#include "json/record.h"

namespace quennal::llm {

namespace {

// One display name per provider in enum order; a provider added to the enum needs an entry here
// too.
constexpr std::string_view kProviderDisplayNames[] = {"Openai", "Anthropic", "Mistral", "Ollama",
                                                      "Mock"};

}  // namespace

std::string_view name_of(LlmProvider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)];
}

std::string_view display_name_of(LlmProvider provider) {
  return kProviderDisplayNames[static_cast<std::size_t>(provider)];
}

std::expected<LlmProvider, json::Error> read_provider(json::Parser& parser) {
  // read_variant gives the matched index in kProviderNames, cast straight to the enum.
  auto index = json::read_variant(parser, kProviderNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<LlmProvider>(*index);
}

std::optional<LlmProvider> provider_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kProviderNames); ++i) {
    // An exact, case-sensitive match; an unknown name gives nullopt.
    if (kProviderNames[i] == name) return static_cast<LlmProvider>(i);
  }
  return std::nullopt;
}

}  // namespace quennal::llm
