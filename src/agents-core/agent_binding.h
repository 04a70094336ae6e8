// Agents as nodes of a user's graph: a prebuilt agent by name or an agent
// described inline, talking to the provider the binding names or to the one
// the environment configures, holding its conversation in the graph (see
// chat_agent.h). Unlike a prebuilt run, a provider failure fails the node (so
// its retry policy applies), every tool that needs approval suspends the run
// until a person decides on the call, and the output carries the final
// answer as "answer" (null when the agent gave none).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "agents-core/chat_agent.h"
#include "agents-core/tools.h"
#include "json/value.h"

namespace quennal::agents {

// Builds the agent of {"agent": "<prebuilt name>", <settings>} or
// {"agent": {<settings>}}. Settings, all optional but "outputChannel" for
// an inline agent: "systemPrompt", "tier", "provider", "model", "endpoint"
// ({"baseUrl": url, "apiKeyEnv": variable name, "protocol": "openai" or
// "anthropic"}), "replies" (the script of provider "mock", played from its
// start on each thread, one reply per model call: texts, or {"content",
// "toolCalls": [{"name", "arguments" (a value, or JSON text as a service
// sends it), "id"}], "stopReason"}), "tools" (names of tools),
// "requiresApproval" (every tool of the agent needs approval),
// "outputChannel", "maxIterations", "messagesChannel", "inputChannel",
// "contextChannels", "outputSchema", "temperature", "maxTokens",
// "stopSequences". The
// environment is read here, once. Fails with the first problem.
std::expected<std::shared_ptr<const ChatAgent>, std::string> bind_agent(
    const json::Object& binding, const InMemoryToolRegistry& tools);

}  // namespace quennal::agents
