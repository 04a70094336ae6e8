/*
 * Runs one prebuilt agent by wrapping a ReActAgent as the only node of a graph and driving the
 * graph runtime to its end on the calling thread. run_prebuilt resolves the tier to a model
 * choice, gives the gateway one adapter for that choice's provider, equips the agent with stub
 * tools, registers the agent as the node's handler, and starts a run with the input on the input
 * channel.
 */
#include "agents-core/prebuilt_run.h"

#include <memory>
#include <utility>

#include "agents-core/node.h"
#include "agents-core/react.h"
#include "agents-core/tools.h"
#include "graph-runtime/runtime.h"
#include "llm-gateway/env.h"
#include "llm-gateway/mock.h"

namespace quennal::agents {

namespace {

// The same id names the registered handler, the graph's only node and its entry node, so the three
// stay in step.
constexpr std::string_view kNodeId = "agent";
constexpr std::string_view kInputChannel = "input";
constexpr std::string_view kRunId = "run-prebuilt";

std::unique_ptr<llm::LlmProviderAdapter> adapter_for(const llm::ModelChoice& choice);
std::shared_ptr<const InMemoryToolRegistry> stub_tools(const PrebuiltAgent& agent);
graph::GraphDefinition one_node_graph(std::string_view name, const std::string& output_channel);

}  // namespace

std::expected<PrebuiltRun, std::string> run_prebuilt(const PrebuiltAgent& prebuilt,
                                                     json::Value input,
                                                     const llm::ModelOverride& override_choice) {
  const llm::ModelPolicy policy;
  // The tier is resolved against the providers the environment makes available, with the override
  // passed along; this choice is also returned in PrebuiltRun, so the caller sees which model ran.
  const llm::ModelChoice choice =
      policy.resolve(prebuilt.tier, policy.available_from_env(), override_choice);
  auto gateway = std::make_shared<llm::DefaultLlmGateway>();
  gateway->register_adapter(adapter_for(choice));

  ReActAgent agent = ReActAgent(prebuilt.name, prebuilt.description, std::move(gateway))
                         .with_tools(stub_tools(prebuilt));
  agent.model = choice.model;
  agent.system_prompt = prebuilt.system_prompt;
  // The agent's requests name the choice's provider, the only provider the gateway holds an
  // adapter for.
  agent.provider = choice.provider;
  runtime::InMemoryNodeRegistry nodes;
  nodes.register_handler(
      graph::NodeId(kNodeId),
      agent_node_handler(std::make_shared<const ReActAgent>(std::move(agent)),
                         prebuilt.output_channel, prebuilt.suspend_for_approval));

  // Every node is synchronous: the calling thread is the run's executor.
  runtime::GraphRuntime runtime(one_node_graph(prebuilt.name, prebuilt.output_channel),
                                std::move(nodes), runtime::InMemoryConditionRegistry());
  auto end = runtime.start(graph::RunId(kRunId),
                           runtime::UpdateMap{{std::string(kInputChannel), std::move(input)}});
  if (!end) return std::unexpected("runtime error: " + end.error().message());
  return PrebuiltRun{std::move(end->state), choice};
}

namespace {

// The one adapter of the run, answering for the choice's provider: the
// one the environment configures, else a mock that answers "FINAL: done".
std::unique_ptr<llm::LlmProviderAdapter> adapter_for(const llm::ModelChoice& choice) {
  // A provider the environment configures takes precedence; otherwise the mock's single reply,
  // "FINAL: done", has no tool calls and no ACTION line, so the agent stops at its first reply
  // with the answer "done".
  if (auto adapter = llm::adapter_from_env(choice)) return std::move(*adapter);
  llm::LlmResponse done;
  done.content = "FINAL: done";
  done.model = "mock";
  done.stop_reason = "end_turn";
  done.provider = choice.provider;
  return std::make_unique<llm::MockAdapter>(choice.provider,
                                            std::vector<llm::LlmResponse>{std::move(done)});
}

// One stub per tool name: it needs approval when the agent suspends for it,
// and answers {"ok":true,"tool":name} without any effect.
std::shared_ptr<const InMemoryToolRegistry> stub_tools(const PrebuiltAgent& agent) {
  auto registry = std::make_shared<InMemoryToolRegistry>();
  for (const std::string& name : agent.tool_names) {
    // Every stub advertises the schema {"type":"object"}, so build_tool_defs offers all of them to
    // the model; with suspend_for_approval set, calling any stub that was not approved stops the
    // agent, and name is captured by value so each handler keeps its own copy.
    registry->register_tool({name, "Tool '" + name + "'.", json::Object{{"type", "object"}},
                             agent.suspend_for_approval},
                            sync_tool([name](json::Value) -> ToolResult {
                              return json::Object{{"ok", true}, {"tool", name}};
                            }));
  }
  return registry;
}

graph::GraphDefinition one_node_graph(std::string_view name, const std::string& output_channel) {
  graph::GraphDefinition definition;
  definition.id = graph::GraphId("prebuilt");
  definition.version = "0.0.0";
  definition.name = std::string(name);
  const graph::ChannelDefinition json_channel{"json", graph::ChannelReducer::kReplace,
                                              std::nullopt};
  definition.channels.emplace(kInputChannel, json_channel);
  // Both channels hold JSON, and each new write replaces the one before.
  definition.channels.emplace(output_channel, json_channel);
  definition.nodes.push_back({.id = graph::NodeId(kNodeId),
                              .type = graph::NodeType::kAgent,
                              .label = std::string(kNodeId)});
  definition.entry_node_id = graph::NodeId(kNodeId);
  return definition;
}

}  // namespace

}  // namespace quennal::agents
