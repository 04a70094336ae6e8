// Scripted gateways and recording tools for the agent tests.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents-core/chat_agent.h"
#include "agents-core/tools.h"
#include "graph-runtime/channels.h"
#include "llm-gateway/gateway.h"

namespace quennal::agents::testing {

// Plays its script in order, then repeats the last entry; keeps every request.
class ScriptedGateway final : public llm::LlmGateway {
 public:
  explicit ScriptedGateway(std::vector<llm::LlmResult> script) : script_(std::move(script)) {}

  llm::LlmResult complete(llm::LlmRequest request) const override {
    requests_.push_back(std::move(request));
    return script_[std::min(requests_.size(), script_.size()) - 1];
  }

  const std::vector<llm::LlmRequest>& requests() const { return requests_; }

 private:
  std::vector<llm::LlmResult> script_;
  mutable std::vector<llm::LlmRequest> requests_;
};

// Hands every request to a shared gateway, for code that wants a gateway of
// its own for each call.
class SharedGateway final : public llm::LlmGateway {
 public:
  explicit SharedGateway(std::shared_ptr<const llm::LlmGateway> inner) : inner_(std::move(inner)) {}
  llm::LlmResult complete(llm::LlmRequest request) const override {
    return inner_->complete(std::move(request));
  }

 private:
  std::shared_ptr<const llm::LlmGateway> inner_;
};

inline llm::LlmResult reply(std::string content,
                            std::optional<std::vector<llm::LlmToolCall>> tool_calls = {}) {
  llm::LlmResponse response;
  response.content = std::move(content);
  response.tool_calls = std::move(tool_calls);
  return response;
}

inline llm::LlmToolCall call(std::string name, json::Value arguments = json::Object{}) {
  return {"call-" + name, std::move(name), std::move(arguments)};
}

// A tool that records the arguments of every call and answers with a fixed
// outcome.
struct RecordingTool {
  ToolResult outcome = json::Value("done");
  std::shared_ptr<std::vector<json::Value>> calls = std::make_shared<std::vector<json::Value>>();

  ToolHandler handler() const {
    return sync_tool([calls = calls, outcome = outcome](json::Value arguments) {
      calls->push_back(std::move(arguments));
      return outcome;
    });
  }
};

inline ToolDefinition tool_definition(std::string name, bool requires_approval = false,
                                      std::optional<json::Value> parameters = json::Object{
                                          {"type", "object"}}) {
  return {name, "The " + name + " tool.", std::move(parameters), requires_approval};
}

// The state of a run at node "a" of graph "g" with these channels.
inline graph::GraphState state_at_a(const json::Object& channels) {
  return {graph::RunId("r"),
          graph::GraphId("g"),
          graph::NodeId("a"),
          graph::GraphStatus::kRunning,
          channels,
          0,
          std::nullopt,
          "0",
          "0"};
}

// Steps the agent at node "a" until its turn ends (or it suspends or
// fails), merging each update as a graph would; the final output.
inline runtime::NodeOutput run_turn(const ChatAgent& agent, json::Object& channels,
                                    const StepContext& context = {}) {
  const runtime::ChannelDefinitions definitions{
      {"messages", {"list", graph::ChannelReducer::kAppend, std::nullopt}}};
  for (int step = 0;; ++step) {
    runtime::NodeOutput output = agent.step(state_at_a(channels), context);
    if (output.error || output.interrupt || !output.goto_nodes || step == 20) return output;
    runtime::apply_update(definitions, channels, output.update);
  }
}

}  // namespace quennal::agents::testing
