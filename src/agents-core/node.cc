/*
 * Wraps a ReActAgent as a graph node: each run passes the state's channels to run_agent_node,
 * which runs the agent with null input and the tools listed in "__approvedTools", then writes the
 * result, or the failure's message, to the output channel.
 */
#include "agents-core/node.h"

namespace quennal::agents {

namespace {

runtime::NodeOutput run_agent_node(const ReActAgent& agent, const std::string& output_channel,
                                   bool suspend_for_approval, const json::Object& channels);

}  // namespace

ApprovedTools approved_tools(const json::Object& channels) {
  ApprovedTools approved;
  const json::Value* channel = channels.find(kApprovedToolsChannel);
  const json::Array* names = channel ? channel->if_array() : nullptr;
  // An absent or non-array channel approves nothing, and elements that are not strings are
  // skipped.
  if (names == nullptr) return approved;
  for (const json::Value& name : *names) {
    if (const std::string* text = name.if_string()) approved.insert(*text);
  }
  return approved;
}

runtime::NodeHandler agent_node_handler(std::shared_ptr<const ReActAgent> agent,
                                        std::string output_channel, bool suspend_for_approval) {
  return std::make_shared<const std::function<runtime::NodeOutput(runtime::GraphState)>>(
      [agent = std::move(agent), output_channel = std::move(output_channel),
       suspend_for_approval](runtime::GraphState state) {
        return run_agent_node(*agent, output_channel, suspend_for_approval, state.channels);
      });
}

namespace {

runtime::NodeOutput run_agent_node(const ReActAgent& agent, const std::string& output_channel,
                                   bool suspend_for_approval, const json::Object& channels) {
  auto result = agent.run(json::Value(nullptr), channels, approved_tools(channels));
  if (!result) {
    // A failure becomes an ordinary update holding {"error": message}, so the node itself does not
    // fail.
    json::Object failure{{"error", result.error().message()}};
    return runtime::NodeOutput::from_update({{output_channel, std::move(failure)}});
  }
  runtime::UpdateMap written{{output_channel, to_json(*result)}};
  // Without suspend_for_approval, a result that needs review is still written as a plain update.
  // With it, nothing is written now, and the update rides in the interrupt's payload.
  if (result->requires_human_review && suspend_for_approval) {
    runtime::NodeOutput output;
    output.interrupt = runtime::Interrupt{std::string(kApprovalRequiredReason), std::move(written)};
    return output;
  }
  return runtime::NodeOutput::from_update(std::move(written));
}

}  // namespace

}  // namespace quennal::agents
