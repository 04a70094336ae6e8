/*
 * Tests agent_node_handler, which wraps a ReActAgent as a graph node: it runs the agent over the
 * node's channels and writes the result under one output channel. RefundNode builds a new scripted
 * gateway and registry for each case, so every handler call uses its own replies, and call_with
 * runs the handler once. The tests check four things: how "__approvedTools" grants approval, when
 * a stop at the approval gate becomes an interrupt rather than a stored update, how a final answer
 * is written, and how gateway failures are written as an error object in the update instead of a
 * node error.
 */
#include "agents-core/node.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "llm-gateway/gateway.h"

namespace quennal::agents {
namespace {

using testing::call;
using testing::RecordingTool;
using testing::reply;
using testing::ScriptedGateway;
using testing::tool_definition;

// The reason the agent gives in its approval request for the gated tool; kStopped embeds it.
const std::string kApprovalReason = "Tool 'refund' requires human approval before execution.";

// An agent with an approval-gated "refund" tool over a scripted gateway.
struct RefundNode {
  // The gateway hands out the script's replies in order, one per model request, so each RefundNode
  // consumes its own script.
  explicit RefundNode(std::vector<llm::LlmResult> script)
      : gateway(std::make_shared<ScriptedGateway>(std::move(script))) {
    auto registry = std::make_shared<InMemoryToolRegistry>();
    // Because the tool requires approval, the agent stops before running refund unless refund is
    // among the approved tools.
    registry->register_tool(tool_definition("refund", /*requires_approval=*/true),
                            refund.handler());
    agent = std::make_shared<const ReActAgent>(
        ReActAgent("refunder", "Refunds.", gateway).with_tools(std::move(registry)));
  }

  runtime::NodeOutput call_with(json::Object channels, bool suspend_for_approval) const {
    // The handler writes under "decision"; suspend_for_approval chooses between an interrupt and a
    // plain update when the run stops for approval.
    runtime::NodeHandler handler = agent_node_handler(agent, "decision", suspend_for_approval);
    graph::GraphState state;
    state.channels = std::move(channels);
    return (*handler)(std::move(state));
  }

  // Records every argument the refund handler receives, so a test can tell whether the tool ran.
  RecordingTool refund;
  std::shared_ptr<ScriptedGateway> gateway;
  std::shared_ptr<const ReActAgent> agent;
};

// What the node writes when the run stops at the gate: an empty thought (the reply carried no
// text), then the approval_required observation, and requiresHumanReview set to true.
const json::Value kStopped = json::Object{
    {"approvalRequests",
     json::Array{json::Object{{"reason", kApprovalReason}, {"subject", "tool:refund"}}}},
    {"reasoning", "thought:\nobservation:approval_required:refund"},
    {"requiresHumanReview", true}};

TEST(AgentNodeTest, ApprovedToolsComeFromStringElementsOfTheChannel) {
  struct Case {
    std::string label;
    std::optional<json::Value> approved;
    bool runs_refund;
  };
  // Only an array grants approval, and only its string elements count: the number 3 is skipped
  // while "refund" still approves, and a bare string grants nothing.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"a string, not an array", json::Value("refund"), false},
      {"an array with refund and a number", json::Array{"refund", 3}, true},
      {"an array without refund", json::Array{"other"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The first reply calls refund with no text and the second ends the run; without approval the
    // run stops after the first reply.
    RefundNode node({reply("", std::vector{call("refund")}), reply("FINAL: refunded")});
    json::Object channels{{"order", 42}};
    if (c.approved) channels.set("__approvedTools", *c.approved);
    runtime::NodeOutput output = node.call_with(channels, /*suspend_for_approval=*/true);
    // Exactly one of the two outcomes happens: refund runs once, or the node suspends.
    EXPECT_EQ(node.refund.calls->size(), c.runs_refund ? 1u : 0u);
    EXPECT_EQ(output.interrupt.has_value(), !c.runs_refund);
  }
}

TEST(AgentNodeTest, PendingApprovalSuspendsOnlyWhenTheNodeSaysSo) {
  RefundNode node({reply("", std::vector{call("refund")})});
  runtime::NodeOutput suspended = node.call_with({}, /*suspend_for_approval=*/true);
  ASSERT_TRUE(suspended.interrupt);
  EXPECT_EQ(suspended.interrupt->reason, "agent-approval-required");
  // The interrupt payload holds the object an update would have stored, keyed by the output
  // channel, while the update itself stays empty.
  EXPECT_EQ(suspended.interrupt->payload, (json::Object{{"decision", kStopped}}));
  EXPECT_TRUE(suspended.update.empty());
  EXPECT_FALSE(suspended.goto_nodes);
  EXPECT_FALSE(suspended.error);

  // With suspension off, the same stopped result is written as an ordinary update and no interrupt
  // is raised.
  runtime::NodeOutput stored = node.call_with({}, /*suspend_for_approval=*/false);
  EXPECT_FALSE(stored.interrupt);
  EXPECT_EQ(stored.update, (json::Object{{"decision", kStopped}}));
}

TEST(AgentNodeTest, AnswerIsAPlainUpdateAndTheAgentSeesEveryChannel) {
  RefundNode node({reply("FINAL: no refund")});
  // The channels include the internal "__approvedTools" and the output channel itself; the agent
  // still receives all of them.
  json::Object channels{{"__approvedTools", json::Array{}}, {"decision", nullptr}, {"input", "hi"}};
  runtime::NodeOutput output = node.call_with(channels, /*suspend_for_approval=*/true);
  EXPECT_EQ(output.update,
            (json::Object{{"decision",
                           json::Object{{"approvalRequests", json::Array{}},
                                        {"reasoning", "thought:FINAL: no refund\nfinal:no refund"},
                                        {"requiresHumanReview", false}}}}));
  EXPECT_FALSE(output.interrupt);
  // The handler passes a null input and every channel as the state, serialized with sorted keys,
  // even though a channel named "input" exists.
  EXPECT_EQ(node.gateway->requests()[0].messages[0].content,
            "Input: null\nState: {\"__approvedTools\":[],\"decision\":null,\"input\":\"hi\"}");
}

TEST(AgentNodeTest, GatewayFailureIsWrittenAsAnErrorObject) {
  struct Case {
    std::shared_ptr<const llm::LlmGateway> gateway;
    std::string error;
  };
  // A DefaultLlmGateway with no adapter fails for the agent's default provider; the scripted
  // gateway fails with a provider error.
  const std::vector<Case> cases = {
      {std::make_shared<llm::DefaultLlmGateway>(),
       "no adapter registered for provider 'Anthropic'"},
      {std::make_shared<ScriptedGateway>(
           std::vector<llm::LlmResult>{std::unexpected(llm::LlmError::provider("boom"))}),
       "provider error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto agent = std::make_shared<const ReActAgent>("failing", "Fails.", c.gateway);
    runtime::NodeOutput output = (*agent_node_handler(agent, "out", true))(graph::GraphState{});
    // The failure message lands as {"error": message} under the output channel, with neither an
    // interrupt nor a node error, so the graph goes on.
    EXPECT_EQ(output.update, (json::Object{{"out", json::Object{{"error", c.error}}}}));
    EXPECT_FALSE(output.interrupt);
    EXPECT_FALSE(output.error);
  }
}

}  // namespace
}  // namespace quennal::agents
