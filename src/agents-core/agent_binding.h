// Agents as nodes of a user's graph: a prebuilt agent by name or an agent
// described inline, talking to the provider the binding names or to the one
// the environment configures. Unlike a prebuilt run, a provider failure
// fails the node (so its retry policy applies), every tool that needs
// approval suspends the run, and the output carries the final answer as
// "answer" (null when the agent gave none).
#pragma once

#include <expected>
#include <string>

#include "agents-core/tools.h"
#include "graph-runtime/interfaces.h"
#include "json/value.h"

namespace quennal::agents {

// Builds the handler of {"agent": "<prebuilt name>", <settings>} or
// {"agent": {<settings>}}. Settings, all optional but "outputChannel" for
// an inline agent: "systemPrompt", "tier", "provider", "model", "endpoint"
// ({"baseUrl": url, "apiKeyEnv": variable name}), "replies" (the script of
// provider "mock", played from its start on every call: texts, or
// {"content", "toolCalls": [{"name", "arguments"}]}), "tools" (names of
// tools), "requiresApproval" (every tool of the agent needs approval),
// "outputChannel", "maxIterations". The environment is read here, once.
// Fails with the first problem.
std::expected<runtime::NodeHandler, std::string> bind_agent(const json::Object& binding,
                                                            const InMemoryToolRegistry& tools);

}  // namespace quennal::agents
