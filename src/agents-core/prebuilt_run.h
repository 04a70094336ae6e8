// Running one prebuilt agent, from start to end within the call, as the
// single node of a graph on the graph runtime.
#pragma once

#include <expected>
#include <string>

#include "agents-core/prebuilt_catalogue.h"
#include "graph-model/definition.h"
#include "json/value.h"
#include "llm-gateway/model_policy.h"

namespace quennal::agents {

struct PrebuiltRun {
  graph::GraphState state;  // where the run ended
  llm::ModelChoice model;   // what the agent's tier resolved to
};

// Resolves the agent's tier to a model under the override, talks to the one
// provider the environment configures for it (a mock answering
// "FINAL: done" when none is), and runs the agent on the input.
// "runtime error: {}" when the run cannot go on; provider failures are not
// errors: they reach the output channel as {"error": text}.
std::expected<PrebuiltRun, std::string> run_prebuilt(const PrebuiltAgent& agent, json::Value input,
                                                     const llm::ModelOverride& override_choice);

}  // namespace quennal::agents
