// The reason-act agent of the prebuilt agents: a bounded conversation with a
// model through the gateway, in which the model either asks for tools (by
// tool calls or an "ACTION: " line) or gives its answer; tool results, and
// the names of tools that do not exist, go back as "observation:" user turns,
// so every request ends on the user's turn. A tool that needs approval nobody
// gave is not run: the agent records an approval request and stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-core/tools.h"
#include "json/value.h"
#include "llm-gateway/error.h"
#include "llm-gateway/gateway.h"
#include "llm-gateway/messages.h"

namespace quennal::agents {

struct ApprovalRequestItem {
  std::string subject;  // "tool:{name}"
  std::string reason;

  friend bool operator==(const ApprovalRequestItem&, const ApprovalRequestItem&) = default;
};

struct AgentResult {
  // The trace, one entry a line: "thought:", "observation:", "final:" ...
  std::string reasoning;
  std::vector<ApprovalRequestItem> approval_requests;  // in the order they arose
  bool requires_human_review = false;  // exactly when approval_requests is not empty

  friend bool operator==(const AgentResult&, const AgentResult&) = default;
};

// {"approvalRequests":[{"reason":..,"subject":..}],"reasoning":..,
// "requiresHumanReview":..}.
json::Value to_json(const AgentResult& result);

// The names of the tools a human has approved.
using ApprovedTools = std::set<std::string, std::less<>>;

// What begins a tool request of the text protocol.
inline constexpr std::string_view kActionPrefix = "ACTION: ";

// The answer in a final reply, as a part of it: the text after the first
// "FINAL:", trimmed; else the whole reply.
std::string_view final_answer(std::string_view reply);

// What the model reads as a tool's result: a string as it is, any other value
// as compact JSON text.
std::string tool_result_text(json::Value value);

// The failure of a reply cut short by the token limit, naming its stop reason.
llm::LlmError cut_short(const llm::LlmResponse& response);

// A tool request of the text protocol.
struct Action {
  std::string tool;
  json::Value arguments;

  friend bool operator==(const Action&, const Action&) = default;
};

// Reads the text after "ACTION: ": the tool name runs to the first white
// space; the rest must be one JSON value (any kind). A missing or unreadable
// rest gives an empty object.
Action parse_action(std::string_view text);

class ReActAgent {
 public:
  static constexpr std::string_view kDefaultModel = "claude-opus-4-8";
  static constexpr std::size_t kDefaultMaxIterations = 6;

  ReActAgent(std::string name, std::string description,
             std::shared_ptr<const llm::LlmGateway> gateway);

  // The agent, with tools in place of any registry it had.
  ReActAgent with_tools(std::shared_ptr<const InMemoryToolRegistry> tools) &&;

  // The tools to advertise: those with parameters. nullopt when there is none.
  std::optional<std::vector<llm::LlmToolDef>> build_tool_defs() const;

  // Sends at most max_iterations requests. Ends with an answer, a stop for
  // approval, or exhausted iterations; a gateway failure ends it with that
  // error. Tool failures and unknown tools never end it: the model is told.
  // A reply cut short by the token limit ends the run with an error too,
  // rather than passing for an answer.
  std::expected<AgentResult, llm::LlmError> run(const json::Value& input, const json::Object& state,
                                                const ApprovedTools& approved) const;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }

  // Settings the owner may change before sharing the agent.
  std::string model{kDefaultModel};
  std::optional<std::string> system_prompt;
  llm::LlmProvider provider = llm::LlmProvider::kAnthropic;
  std::size_t max_iterations = kDefaultMaxIterations;

 private:
  struct Conversation;
  enum class Flow { kContinue, kStop };

  std::expected<Flow, llm::LlmError> respond(const llm::LlmResponse& response,
                                             const ApprovedTools& approved,
                                             Conversation& conversation) const;
  Flow execute_tool_call(const std::string& name, json::Value arguments,
                         const ApprovedTools& approved, Conversation& conversation) const;

  std::string name_;
  std::string description_;
  std::shared_ptr<const llm::LlmGateway> gateway_;
  std::shared_ptr<const InMemoryToolRegistry> tools_;
};

}  // namespace quennal::agents
