// An agent of a user's graph that holds a conversation. Its messages live in
// a channel of the graph (see conversation.h), and it works one step per node
// execution: one model call, or one tool run (with the answers that need no
// work before it: unknown tools, unreadable arguments, rejections), then it
// sends the run back to its own node until the turn ends. So every
// checkpoint holds the conversation so far, and a resumed run goes on where
// it stopped: an answered model call is not made again, a tool that ran does
// not run again.
//
// What a turn keeps between steps (the model calls of the turn, its trace,
// usage, the calls waiting for a person and the person's decisions) sits in
// the engine's channel "__agent:{node id}", which the model never sees.
//
// Run for a Send, the agent holds a conversation of that Send's own (a
// branch): it starts from the conversation the node sees with the Send's
// input laid over the channels, as a plain turn does, and goes on from step
// to step as a Send to its node whose input carries the branch's messages
// and turn, so branches sent at once never see each other's messages and
// each answers its own tool calls. When its turn ends, the branch's messages
// (those the Send's input gave, then those the turn wrote) join the graph's
// conversation in one stretch, so the Sends' stretches follow in the order
// sent, and its result goes to the output channel. A call that needs
// approval suspends the run: the graph's "__agent:{node}" lists it as
// "awaiting" (the output channel keeps only results), and the branch runs
// its step again once a person decided.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-core/tools.h"
#include "graph-runtime/interfaces.h"
#include "json/value.h"
#include "llm-gateway/gateway.h"

namespace quennal::agents {

inline constexpr std::string_view kDefaultMessagesChannel = "messages";

struct ChatSettings {
  std::optional<std::string> system_prompt;
  // Channels shown to the model after the system prompt, one "{name}: {JSON}"
  // line each.
  std::vector<std::string> context_channels;
  std::string messages_channel{kDefaultMessagesChannel};
  // A channel whose value opens each turn as the user's message (a string as
  // it is, any other value as JSON text): for an agent that answers what an
  // earlier node wrote rather than a chat.
  std::optional<std::string> input_channel;
  std::string output_channel;
  std::size_t max_iterations = 6;  // model calls per turn
  // The answer must be one JSON value of this schema.
  std::optional<json::Value> output_schema;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::vector<std::string>> stop_sequences;
};

// Something a UI can show: "model-call-started", "model-call-completed"
// (both with the call's "modelCall" number), "tool-call-started" or
// "tool-call-completed", with its details under camelCase keys.
struct AgentEvent {
  std::string type;
  json::Object details;
};

// What the graph tells a step beside the state.
struct StepContext {
  std::function<void(AgentEvent)> report;  // may be empty
  // The step repeats one that a process began and never finished: a tool it
  // runs may have run already.
  bool repeats_step = false;
  // When set, the model's reply is asked for streamed, and each piece of its
  // text is handed here with the number of its model call (the "modelCall"
  // of the call's events) as it arrives. May throw: the call ends with it.
  std::function<void(std::uint64_t model_call, std::string_view text)> on_token;
};

// A gateway for the step's model call; model_call counts the thread's model
// calls of this node before it, from 0 (the mock's script plays by it).
using GatewayFor = std::function<std::unique_ptr<llm::LlmGateway>(std::uint64_t model_call)>;

class ChatAgent {
 public:
  // service names the provider in events and logs.
  ChatAgent(ChatSettings settings, std::shared_ptr<const InMemoryToolRegistry> tools,
            llm::LlmProvider provider, std::string model, std::string service,
            GatewayFor gateway_for);

  // One step of the agent at state.current_node. A turn ends with the result
  // in the output channel ("answer", "approvalRequests", "reasoning",
  // "requiresHumanReview", "stopReasons", "usage") and the node's edges
  // followed; a call that needs approval suspends the run with reason
  // "agent-approval-required"; a provider failure, a reply that is no
  // finished answer (cut short, or a refusal, which is never asked again),
  // or an answer that still misfits the schema when the model calls run out
  // fails the node.
  runtime::NodeOutput step(const runtime::GraphState& state, const StepContext& context) const;

  const ChatSettings& settings() const { return settings_; }

 private:
  struct Turn;
  runtime::NodeOutput ask_model(Turn& turn, const StepContext& context) const;
  runtime::NodeOutput run_tool(Turn& turn, const llm::LlmToolCall& call, json::Value arguments,
                               json::Value decision, const StepContext& context) const;
  // Sends the run back to this node, the turn kept for the next step.
  runtime::NodeOutput go_on(Turn& turn) const;
  // Ends the turn with answer; final_text, when given, is the answer as the
  // reasoning's last line shows it.
  runtime::NodeOutput end_turn(Turn& turn, json::Value answer,
                               std::optional<std::string_view> final_text = std::nullopt) const;
  // Suspends for the calls of waiting that need approval.
  runtime::NodeOutput suspend(Turn& turn, std::span<const llm::LlmToolCall> waiting) const;
  std::optional<std::string> system_text(const json::Object& channels) const;

  ChatSettings settings_;
  std::shared_ptr<const InMemoryToolRegistry> tools_;
  std::optional<std::vector<llm::LlmToolDef>> tool_defs_;
  llm::LlmProvider provider_;
  std::string model_;
  std::string service_;
  GatewayFor gateway_for_;
};

// "__agent:{node}": where a chat agent keeps its turn between steps.
std::string agent_channel(const graph::NodeId& node);
// Whether the channel is one of those: the engine's bookkeeping, which the
// checkpoints keep and callers never see.
bool is_agent_channel(std::string_view channel);

// The calls the agent at node waits on a decision for, as listed in its
// approval requests ({"arguments", "callId", "reason", "subject", "tool"}).
json::Array awaiting_decisions(const json::Object& channels, const graph::NodeId& node);

// The agent channel's value with the decisions added, keyed by call id: each
// "approve", "reject", {"reject": reason} or {"edit": arguments}. Fails when
// the node waits on no decision, a call id is not waited on, or a decision
// has another form. approve_tools approves every waiting call of the tools
// it names.
std::expected<json::Value, std::string> with_decisions(
    const json::Object& channels, const graph::NodeId& node, const json::Object& decisions,
    const std::vector<std::string>& approve_tools);

}  // namespace quennal::agents
