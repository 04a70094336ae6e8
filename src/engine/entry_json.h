// The JSON forms of what the entry operations take and return beyond a graph
// definition (whose form lives with the graph model): provider lists, model
// overrides and choices, the prebuilt catalogue and a prebuilt run's result.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-core/prebuilt_catalogue.h"
#include "agents-core/prebuilt_run.h"
#include "json/parser.h"
#include "llm-gateway/model_policy.h"

namespace quennal::engine {

// A JSON array of provider names, the whole text.
std::expected<std::vector<llm::LlmProvider>, json::Error> read_provider_list(std::string_view text);

// An override object, or JSON null for none; keys other than "provider" and
// "model" are ignored and a null part is absent. Errors are whole texts:
// "invalid override JSON: {}", "override must be a JSON object",
// "override.provider must be a string", "unknown provider '{name}'",
// "override.model must be a string".
std::expected<llm::ModelOverride, std::string> read_model_override(std::string_view text);

// A JSON array of the providers' names.
std::string write_provider_list(std::span<const llm::LlmProvider> providers);

// {"provider":..,"model":..,"recommended":..}, keys in that order.
std::string write_model_choice(const llm::ModelChoice& choice);

// Each agent an object with the keys name, description, tier, systemPrompt,
// toolNames, suspendForApproval, outputChannel, in that order.
std::string write_prebuilt_catalogue(std::span<const agents::PrebuiltAgent> catalogue);

// {"channels":..,"resolvedModel":{"model":..,"provider":..},"status":..}.
std::string write_prebuilt_run(const agents::PrebuiltRun& run);

}  // namespace quennal::engine
