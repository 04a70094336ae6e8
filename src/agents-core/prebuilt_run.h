// Running one prebuilt agent, from start to end within the call, as the
// single node of a graph on the graph runtime.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quennal::agents {

// Resolves the agent's tier to a model, talks to the one provider the
// environment configures for it (a mock answering "FINAL: done" when none
// is), and returns {"channels":..,"resolvedModel":{"model":..,"provider":..},
// "status":..} as JSON text. Errors, checked in this order:
// "unknown prebuilt agent '{name}'", "invalid input JSON: {}", the override
// reader's messages, "runtime error: {}". Provider failures are not errors:
// they reach the output channel as {"error": text}.
std::expected<std::string, std::string> run_prebuilt(std::string_view name,
                                                     std::string_view input_json,
                                                     std::optional<std::string_view> options_json);

}  // namespace quennal::agents
