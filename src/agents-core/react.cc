/*
 * Drives the reason-act loop: run seeds a Conversation with the input and state, sends the history
 * on each request, and hands each reply to respond, which records a thought and then either
 * executes tools through execute_tool_call or records the final answer. Tool outcomes and missing
 * tools return to the model as user turns, while an unapproved tool that needs approval queues a
 * request and stops the loop. The Conversation lives for one run call only, so a shared const
 * agent keeps no state between runs.
 */
#include "agents-core/react.h"

#include "json/parser.h"
#include "json/writer.h"
#include "text/unicode.h"

namespace quennal::agents {

namespace {

constexpr std::string_view kFinalMarker = "FINAL:";

std::string first_message(const json::Value& input, const json::Object& state);
json::Value arguments_from(std::string_view rest);

}  // namespace

// What one run builds up and drops when it ends.
struct ReActAgent::Conversation {
  std::vector<llm::LlmMessage> history;
  std::vector<std::string> trace;
  std::vector<ApprovalRequestItem> approval_requests;

  AgentResult result() &&;
};

ReActAgent::ReActAgent(std::string name, std::string description,
                       std::shared_ptr<const llm::LlmGateway> gateway)
    : name_(std::move(name)), description_(std::move(description)), gateway_(std::move(gateway)) {}

ReActAgent ReActAgent::with_tools(std::shared_ptr<const InMemoryToolRegistry> tools) && {
  tools_ = std::move(tools);
  return std::move(*this);
}

std::optional<std::vector<llm::LlmToolDef>> ReActAgent::build_tool_defs() const {
  if (!tools_) return std::nullopt;
  std::vector<llm::LlmToolDef> defs;
  for (const auto& [name, tool] : tools_->tools()) {
    // Tools come in ascending name order; a tool without parameters is not offered, though a call
    // by name still reaches it, and an empty list gives nullopt so the request carries no tools at
    // all.
    if (!tool.definition.parameters) continue;
    defs.push_back({name, tool.definition.description, *tool.definition.parameters});
  }
  if (defs.empty()) return std::nullopt;
  return defs;
}

std::expected<AgentResult, llm::LlmError> ReActAgent::run(const json::Value& input,
                                                          const json::Object& state,
                                                          const ApprovedTools& approved) const {
  const std::optional<std::vector<llm::LlmToolDef>> tool_defs = build_tool_defs();
  Conversation conversation;
  conversation.history.push_back({"user", first_message(input, state)});
  // With max_iterations 0 no request is sent and the reasoning is empty; if every iteration
  // continues, the loop simply ends and the trace so far is returned without a final: entry.
  for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
    llm::LlmRequest request{.provider = provider,
                            .model = model,
                            .messages = conversation.history,
                            .system = system_prompt,
                            .tools = tool_defs};
    llm::LlmResult response = gateway_->complete(std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    auto flow = respond(*response, approved, conversation);
    if (!flow) return std::unexpected(std::move(flow.error()));
    if (*flow == Flow::kStop) break;
  }
  return std::move(conversation).result();
}

// Records one reply and acts on it: runs the tools it asks for, or ends the
// run with its answer.
std::expected<ReActAgent::Flow, llm::LlmError> ReActAgent::respond(
    const llm::LlmResponse& response, const ApprovedTools& approved,
    Conversation& conversation) const {
  // This is checked before anything is recorded, so a truncated reply leaves no thought in the
  // trace.
  if (llm::stopped_at_token_limit(response)) return std::unexpected(cut_short(response));
  std::string reply(text::trim_white_space(response.content));
  conversation.trace.push_back("thought:" + reply);
  // Structured tool calls take precedence over an ACTION line and run in order; the first one that
  // stops for approval skips the rest of that reply's calls, while observations from the calls
  // already run stay in the history.
  if (response.tool_calls && !response.tool_calls->empty()) {
    if (!reply.empty()) conversation.history.push_back({"assistant", std::move(reply)});
    for (const llm::LlmToolCall& call : *response.tool_calls) {
      if (execute_tool_call(call.name, call.arguments, approved, conversation) == Flow::kStop) {
        return Flow::kStop;
      }
    }
    return Flow::kContinue;
  }
  if (reply.starts_with(kActionPrefix)) {
    // "ACTION: lookup {"id":3}" gives the tool "lookup" with the arguments {"id":3}.
    Action action = parse_action(std::string_view(reply).substr(kActionPrefix.size()));
    conversation.history.push_back({"assistant", std::move(reply)});
    return execute_tool_call(action.tool, std::move(action.arguments), approved, conversation);
  }
  // Any other reply is final and is not added to the history, because the run ends here; the
  // trimmed reply "Checked. FINAL:  42" puts "final:42" in the trace.
  conversation.trace.push_back(std::string("final:").append(final_answer(reply)));
  return Flow::kStop;
}

ReActAgent::Flow ReActAgent::execute_tool_call(const std::string& name, json::Value arguments,
                                               const ApprovedTools& approved,
                                               Conversation& conversation) const {
  const RegisteredTool* tool = tools_ ? tools_->resolve(name) : nullptr;
  if (tool == nullptr) {
    // Told to the model as well, so that the next request ends on the user's
    // turn and is never the last one again.
    std::string observation = "observation:tool_not_found:" + name;
    conversation.trace.push_back(observation);
    conversation.history.push_back({"user", std::move(observation)});
    return Flow::kContinue;
  }
  // Approval is by tool name, so one approved name lets every call of that tool run.
  if (tool->definition.requires_approval && !approved.contains(name)) {
    conversation.approval_requests.push_back(
        {"tool:" + name, "Tool '" + name + "' requires human approval before execution."});
    conversation.trace.push_back("observation:approval_required:" + name);
    return Flow::kStop;
  }
  ToolResult outcome = (*tool->handler)(std::move(arguments));
  // A failure becomes a JSON string and reaches the model quoted: the error text "timeout" gives
  // observation:"tool_error:timeout".
  json::Value value = outcome ? std::move(*outcome) : json::Value("tool_error:" + outcome.error());
  std::string observation = "observation:" + json::to_string(value);
  conversation.trace.push_back(observation);
  conversation.history.push_back({"user", std::move(observation)});
  return Flow::kContinue;
}

AgentResult ReActAgent::Conversation::result() && {
  AgentResult result;
  // For example, the trace ["thought:a","final:b"] gives "thought:a\nfinal:b".
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (i > 0) result.reasoning += '\n';
    result.reasoning += trace[i];
  }
  // This is computed before approval_requests is moved out below.
  result.requires_human_review = !approval_requests.empty();
  result.approval_requests = std::move(approval_requests);
  return result;
}

json::Value to_json(const AgentResult& result) {
  json::Array requests;
  for (const ApprovalRequestItem& item : result.approval_requests) {
    requests.push_back(json::Object{{"reason", item.reason}, {"subject", item.subject}});
  }
  return json::Object{{"approvalRequests", std::move(requests)},
                      {"reasoning", result.reasoning},
                      {"requiresHumanReview", result.requires_human_review}};
}

Action parse_action(std::string_view text) {
  text = text::trim_white_space(text);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // next_char reads the character at pos and moves pos past it, so start keeps where that
    // character began and the name ends just before the first white space.
    if (text::is_white_space(text::next_char(text, pos))) {
      return {std::string(text.substr(0, start)), arguments_from(text.substr(pos))};
    }
  }
  // When the text has no white space, the whole text is the tool name and the arguments are an
  // empty object.
  return {std::string(text), json::Object{}};
}

// The text after the first "FINAL:", trimmed; else the whole reply.
std::string_view final_answer(std::string_view reply) {
  // Only the first marker counts: "FINAL: a FINAL: b" gives "a FINAL: b".
  const std::size_t marker = reply.find(kFinalMarker);
  if (marker == std::string_view::npos) return reply;
  return text::trim_white_space(reply.substr(marker + kFinalMarker.size()));
}

// What the model reads as a tool's result: a string as it is, any other value
// as compact JSON text.
std::string tool_result_text(json::Value value) {
  if (value.is_string()) return std::move(value.as_string());
  return json::to_string(value);
}

llm::LlmError cut_short(const llm::LlmResponse& response) {
  // This dereferences stop_reason, which must hold a value; respond calls it only after
  // stopped_at_token_limit accepts the reply.
  return llm::LlmError::provider(
      "the model's reply was cut short by its token limit (stop reason \"" + *response.stop_reason +
      "\"); raise max_tokens");
}

namespace {

// "Input: {input}\nState: {state}", both compact JSON.
std::string first_message(const json::Value& input, const json::Object& state) {
  std::string message = "Input: ";
  // The input "hi" with the state {} gives "Input: \"hi\"\nState: {}".
  json::write(input, message);
  message += "\nState: ";
  json::write(json::Value(state), message);
  return message;
}

json::Value arguments_from(std::string_view rest) {
  rest = text::trim_white_space(rest);
  if (rest.empty()) return json::Object{};
  auto parsed = json::parse(rest);
  // Unreadable JSON falls back to an empty object, so the tool still runs.
  return parsed ? std::move(*parsed) : json::Value(json::Object{});
}

}  // namespace

}  // namespace quennal::agents
