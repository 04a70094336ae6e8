/*
 * Runs a tool-using chat agent as a graph node, one step at a time: each step first settles the
 * conversation's unanswered tool calls and otherwise asks the model once. A step runs at most one
 * tool, or suspends for a person's decision. The agent's record lives in the channel named by
 * agent_channel: a model-call count, the running turn's progress under "turn", pending approval
 * requests and a person's decisions. In a Send's branch, the record and conversation travel in the
 * Send's input until the turn ends. A continuing step loops back to its node through go_on, a
 * finished one writes the result object through end_turn, and a waiting one raises an interrupt
 * through suspend, whose requests with_decisions later answers.
 */
#include "agents-core/chat_agent.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "agents-core/conversation.h"
#include "agents-core/node.h"
#include "agents-core/react.h"
#include "base/excerpt.h"
#include "base/log.h"
#include "json/parser.h"
#include "json/schema.h"
#include "json/writer.h"
#include "text/unicode.h"

namespace quennal::agents {

namespace {

using Clock = std::chrono::steady_clock;

// Keys of the agent's record: "turn" holds the running turn's progress (calls, usage, reasoning,
// stopReasons, misfit), "modelCalls" counts model calls over all turns, "awaiting" lists the
// requests a suspended step waits on, and "decisions" maps call ids to a person's decisions.
constexpr std::string_view kTurn = "turn";
constexpr std::string_view kModelCalls = "modelCalls";
constexpr std::string_view kAwaiting = "awaiting";
constexpr std::string_view kDecisions = "decisions";
// In a Send's branch: where the messages its turn adds to the graph's
// conversation begin in the branch's own.
constexpr std::string_view kOwnFrom = "ownFrom";

// Stop reasons of a reply that is not a finished answer, beside the token
// limit's: Anthropic's, Mistral's and OpenAI's.
constexpr std::array<std::string_view, 4> kUnfinished = {"refusal", "model_context_window_exceeded",
                                                         "model_length", "content_filter"};
// Another stop reason that marks an unfinished reply, tested beside kUnfinished in
// unfinished_reply.
constexpr std::string_view kMistralError = "error";
// A reply with no tool calls that stopped for this reason is not taken as the answer: ask_model
// goes on to another model call instead.
constexpr std::string_view kPauseTurn = "pause_turn";

// Zero when key is missing or its value does not read as an unsigned 64-bit count, so a new or
// hand-edited record starts counting at zero.
std::uint64_t count_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->as_u64().value_or(0) : 0;
}

// A copy of the object under key, or an empty object for a missing key or any other type; callers
// change the copy and write it back with set.
json::Object object_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_object() ? value->as_object() : json::Object{};
}

// Same as object_in for arrays: a missing key or a non-array value gives an empty array.
json::Array array_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_array() ? value->as_array() : json::Array{};
}

// The text under key; empty when there is none. The engine's channels may
// hold anything a caller put there.
std::string text_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? *text : std::string();
}

// Fractional milliseconds, reported as "durationMs" in the completed events of model and tool
// calls.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<std::string> unfinished_reply(const llm::LlmResponse& response);
std::expected<json::Value, json::Error> structured_answer(std::string_view reply);
std::string trimmed(std::string text);
json::Object usage_of(const llm::LlmResponse& response);
void add_usage(json::Object& total, const json::Object& usage);
void announce(const StepContext& context, const graph::NodeId& node, AgentEvent event);
llm::LlmResult ask(const llm::LlmGateway& gateway, llm::LlmRequest request,
                   std::uint64_t model_call, const StepContext& context);
std::expected<json::Value, std::string> read_decision(const json::Value& given);
json::Value result_of(const json::Object& progress, json::Value answer, json::Array requests,
                      std::optional<std::string_view> final_text = std::nullopt);

// "__send:{node}": the key of a Send's input under which a branch keeps its
// turn between steps.
std::string branch_key(const graph::NodeId& node) { return "__send:" + node.str(); }

}  // namespace

// What one step reads and writes: the conversation, the messages the step
// adds, and the agent channel with the turn in it (in a Send's branch, the
// branch's own record).
struct ChatAgent::Turn {
  const runtime::GraphState& state;
  const json::Object* sent;  // the input of the Send the turn is a branch of; nullptr for none
  std::vector<llm::LlmMessage> conversation;
  json::Array written;
  json::Object book;      // the agent channel, or the branch's record
  json::Object progress;  // book["turn"]

  // Keeps the channel form (written, stored by the update) and the provider form (conversation,
  // which ask_model sends later in the same step) in the same order.
  void write(json::Value message, llm::LlmMessage as_read) {
    written.push_back(std::move(message));
    conversation.push_back(std::move(as_read));
  }
  void answer_call(const llm::LlmToolCall& call, std::string text, json::Value decision,
                   bool repeated) {
    json::Value message = tool_message(call, text, std::move(decision), repeated);
    write(std::move(message), {"tool", std::move(text), {}, call.id});
  }
  // Appends one line to the turn's reasoning, which result_of joins with newlines; entries start
  // with a tag such as "thought:" or "observation:".
  void trace(std::string entry) {
    json::Array entries = array_in(progress, "reasoning");
    entries.push_back(std::move(entry));
    progress.set("reasoning", std::move(entries));
  }
  // The messages channel is included only when the step wrote messages; the agent's record is
  // included every time.
  json::Object update(const std::string& messages_channel) {
    json::Object update;
    if (!written.empty()) update.set(messages_channel, std::move(written));
    update.set(agent_channel(state.current_node), std::move(book));
    return update;
  }
  // The branch's conversation in the channel's form: what the step was
  // given, then what it wrote; from the message at index first on.
  json::Array branch_messages(const std::string& messages_channel, std::size_t first = 0) const {
    // Example: a step given 3 messages that wrote 2, with first = 3, returns just the 2 written; a
    // first past the end clamps to an empty array.
    const json::Value* given = state.channels.find(messages_channel);
    json::Array messages = given && given->is_array() ? given->as_array() : json::Array{};
    messages.insert(messages.end(), written.begin(), written.end());
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(first, messages.size())));
    return messages;
  }
  // A branch's record: kept in the Send's input since its step before, or,
  // on its first step, a new one whose model calls count on from the
  // graph's and whose own messages begin after those it saw in the graph's
  // conversation (at the first when the Send gave the conversation).
  json::Object branch_book(const std::string& messages_channel) const {
    // A record kept by go_on on the branch's earlier step.
    const json::Value* kept = sent->find(branch_key(state.current_node));
    if (kept != nullptr && kept->is_object()) return kept->as_object();
    // step calls this before it writes the input channel's message, so that message counts as the
    // branch's own. Example: a Send without the messages channel, over a graph conversation of 4
    // messages, gives ownFrom 4, which stays valid because go_on carries the whole conversation
    // on.
    const std::size_t seen = sent->contains(messages_channel) ? 0 : conversation.size();
    return json::Object{{std::string(kModelCalls), count_in(graph_book(), kModelCalls)},
                        {std::string(kOwnFrom), seen}};
  }
  // The graph's own record of the agent, which a branch reads decisions from.
  json::Object graph_book() const {
    return object_in(state.channels, agent_channel(state.current_node));
  }
};

// Each registered tool becomes a definition whose parameters object_schema wraps, given nullptr
// when the tool declares none; only a non-empty list is stored in tool_defs_.
ChatAgent::ChatAgent(ChatSettings settings, std::shared_ptr<const InMemoryToolRegistry> tools,
                     llm::LlmProvider provider, std::string model, std::string service,
                     GatewayFor gateway_for)
    : settings_(std::move(settings)),
      tools_(std::move(tools)),
      provider_(provider),
      model_(std::move(model)),
      service_(std::move(service)),
      gateway_for_(std::move(gateway_for)) {
  std::vector<llm::LlmToolDef> defs;
  for (const auto& [name, tool] : tools_->tools()) {
    defs.push_back({name, tool.definition.description,
                    llm::object_schema(tool.definition.parameters.value_or(nullptr))});
  }
  if (!defs.empty()) tool_defs_ = std::move(defs);
}

runtime::NodeOutput ChatAgent::step(const runtime::GraphState& state,
                                    const StepContext& context) const {
  // A conversation that cannot be read fails the node, naming the channel.
  auto conversation = read_conversation(state.channels.find(settings_.messages_channel));
  if (!conversation) {
    runtime::NodeOutput failed;
    failed.error = "channel '" + settings_.messages_channel + "': " + conversation.error();
    return failed;
  }
  Turn turn{state, runtime::sent_input(), std::move(*conversation), {}, {}, {}};
  // A branch reads its record from the Send's input; otherwise the record comes from the graph's
  // agent channel.
  turn.book = turn.sent ? turn.branch_book(settings_.messages_channel) : turn.graph_book();
  turn.progress = object_in(turn.book, kTurn);
  // The awaiting list of an earlier suspension is dropped here; suspend sets it again if the step
  // still waits.
  turn.book.erase(kAwaiting);
  // An empty progress means a new turn, so the input channel's value becomes the user's message
  // once, before the first model call; a missing channel gives the text "null".
  if (turn.progress.empty() && settings_.input_channel) {
    const json::Value* asked = state.channels.find(*settings_.input_channel);
    std::string text = asked == nullptr ? "null" : tool_result_text(*asked);
    json::Value message = user_message(text);
    turn.write(std::move(message), {"user", std::move(text)});
  }
  // A person's decisions reach the graph's record of the agent, a branch's too.
  json::Object decisions = object_in(turn.sent ? turn.graph_book() : turn.book, kDecisions);

  // Open calls are settled in order: unknown tools and rejections are answered in place and the
  // loop goes on, while the first call that runs a tool or lacks a decision ends the step; the
  // model is asked only when no open call is left.
  const std::vector<llm::LlmToolCall> open = unanswered_calls(turn.conversation);
  for (auto call = open.begin(); call != open.end(); ++call) {
    const RegisteredTool* tool = tools_->resolve(call->name);
    if (tool == nullptr) {
      turn.answer_call(*call, "tool_not_found:" + call->name, nullptr, false);
      turn.trace("observation:tool_not_found:" + call->name);
      continue;
    }
    // The tool runs at once, and the step ends with it; the remaining open calls are met again on
    // the next step.
    if (!tool->definition.requires_approval) {
      return run_tool(turn, *call, call->arguments, nullptr, context);
    }
    const json::Object chosen = object_in(decisions, call->id);
    const std::string action = text_in(chosen, "action");
    // A missing decision, or one with any other action, suspends the step for this call and every
    // call after it.
    if (action != "approve" && action != "reject" && action != "edit") {
      return suspend(turn, {call, open.end()});
    }
    // A used decision is removed so it cannot apply again; only the graph's record stores the
    // shortened map, because a branch reads decisions there but does not write them.
    decisions.erase(call->id);
    if (!turn.sent) turn.book.set(std::string(kDecisions), decisions);
    if (action == "reject") {
      std::string text = "rejected by a person";
      if (std::string reason = text_in(chosen, "reason"); !reason.empty()) text += ": " + reason;
      turn.answer_call(*call, std::move(text), chosen, false);
      turn.trace("observation:rejected:" + call->name);
      continue;
    }
    const json::Value* edited = chosen.find("arguments");
    // An edit without "arguments" runs the tool with the model's own arguments.
    json::Value arguments = action == "edit" && edited ? *edited : call->arguments;
    return run_tool(turn, *call, std::move(arguments), chosen, context);
  }
  return ask_model(turn, context);
}

runtime::NodeOutput ChatAgent::ask_model(Turn& turn, const StepContext& context) const {
  runtime::NodeOutput output;
  // "calls" counts this turn's model calls against maxIterations, while the book's "modelCalls"
  // counts across turns.
  const std::uint64_t turn_calls = count_in(turn.progress, "calls");
  // At the limit the turn ends with a null answer, unless an answer failed the output schema, in
  // which case the node fails with that misfit.
  if (turn_calls >= settings_.max_iterations) {
    if (turn.progress.contains("misfit")) {
      output.error =
          "the answer does not fit the output schema: " + text_in(turn.progress, "misfit");
      return output;
    }
    return end_turn(turn, nullptr);
  }
  if (turn.conversation.empty()) {
    output.error = "the conversation in channel '" + settings_.messages_channel +
                   "' is empty: give the agent a message {\"role\": \"user\", \"text\": ...}";
    return output;
  }
  llm::LlmRequest request{.provider = provider_,
                          .model = model_,
                          .messages = turn.conversation,
                          .system = system_text(turn.state.channels),
                          .tools = tool_defs_,
                          .temperature = settings_.temperature,
                          .max_tokens = settings_.max_tokens,
                          .stop_sequences = settings_.stop_sequences,
                          .response_schema = settings_.output_schema};
  // This zero-based count picks the gateway, tags both events and numbers the streamed tokens.
  const std::uint64_t model_call = count_in(turn.book, kModelCalls);
  const graph::NodeId& node = turn.state.current_node;
  announce(context, node,
           {"model-call-started",
            json::Object{{"model", model_}, {"modelCall", model_call}, {"service", service_}}});
  const Clock::time_point started = Clock::now();
  llm::LlmResult response = ask(*gateway_for_(model_call), std::move(request), model_call, context);
  json::Object ended{{"durationMs", milliseconds_since(started)},
                     {"model", model_},
                     {"modelCall", model_call},
                     {"service", service_}};
  // Each started event gets its completed event, here carrying the error.
  if (!response) {
    output.error = response.error().message();
    ended.set("error", *output.error);
    announce(context, node, {"model-call-completed", std::move(ended)});
    return output;
  }
  json::Object usage = usage_of(*response);
  ended.set("stopReason", response->stop_reason ? json::Value(*response->stop_reason) : nullptr);
  ended.set("usage", usage);
  announce(context, node, {"model-call-completed", std::move(ended)});

  // These counts reach the graph only through go_on, end_turn or suspend; the error returns below
  // carry no update, so they are dropped.
  turn.book.set(std::string(kModelCalls), model_call + 1);
  turn.progress.set("calls", turn_calls + 1);
  json::Object total = object_in(turn.progress, "usage");
  add_usage(total, usage);
  turn.progress.set("usage", std::move(total));
  if (response->stop_reason) {
    json::Array reasons = array_in(turn.progress, "stopReasons");
    reasons.push_back(*response->stop_reason);
    turn.progress.set("stopReasons", std::move(reasons));
  }
  // A reply cut at the token limit, one with an unfinished stop reason, or a refusal fails the
  // node instead of becoming an answer.
  if (std::optional<std::string> unfinished = unfinished_reply(*response)) {
    output.error = std::move(*unfinished);
    return output;
  }
  if (response->refusal) {
    output.error = "the model refused to answer: " + excerpt(*response->refusal);
    return output;
  }

  std::string reply = trimmed(std::move(response->content));
  turn.trace("thought:" + reply);
  std::vector<llm::LlmToolCall> calls =
      response->tool_calls.value_or(std::vector<llm::LlmToolCall>{});
  // Without native tool calls, a reply that begins with kActionPrefix is read as one text action;
  // its empty id is filled in just below.
  if (calls.empty() && reply.starts_with(kActionPrefix)) {
    Action action = parse_action(std::string_view(reply).substr(kActionPrefix.size()));
    calls.push_back({"", std::move(action.tool), std::move(action.arguments)});
  }
  // Every call gets an id so its tool message can answer it.
  for (llm::LlmToolCall& call : calls) {
    if (call.id.empty()) call.id = llm::make_tool_call_id();
  }
  // The reply's one copy, shared by the message and an answer that is all of
  // it. The step ends at the reply, so the conversation, which only the model
  // reads, need not take it.
  const json::Value said(std::move(reply));
  const std::string& text = said.as_string();
  turn.written.push_back(assistant_message(said, calls));
  // A call whose arguments could not be read is answered at once with the reading error rather
  // than being run.
  for (const llm::LlmToolCall& call : calls) {
    if (!call.arguments_error) continue;
    turn.answer_call(call, *call.arguments_error, nullptr, false);
    turn.trace("observation:invalid_arguments:" + call.name);
  }
  // Tool calls, or a pause_turn stop, loop the node so the next step runs the calls or asks the
  // model again.
  if (!calls.empty() || response->stop_reason == kPauseTurn) return go_on(turn);

  if (!settings_.output_schema) {
    // When final_answer returns the whole text, the reply's Value is reused rather than copied.
    const std::string_view answer = final_answer(text);
    return end_turn(turn, answer.size() == text.size() ? said : json::Value(answer), answer);
  }
  // The reply must be one JSON value, either whole or after "FINAL:", and fit the schema; a
  // fitting value is the answer, and its serialised text ends the reasoning.
  auto parsed = structured_answer(text);
  std::optional<std::string> misfit =
      parsed ? json::schema_misfit(*parsed, *settings_.output_schema)
             : std::optional("not one JSON value: " + parsed.error().message());
  if (!misfit) {
    const std::string written = json::to_string(*parsed);
    return end_turn(turn, std::move(*parsed), written);
  }
  // The misfit is kept so that reaching maxIterations fails with it; the model is asked again by a
  // user message that names the misfit.
  turn.progress.set("misfit", *misfit);
  turn.trace("observation:schema_misfit:" + *misfit);
  std::string again = "Your answer does not fit the required JSON schema (" + *misfit +
                      "). Answer again with one JSON value of that schema only.";
  json::Value message = user_message(again);
  turn.write(std::move(message), {"user", std::move(again)});
  return go_on(turn);
}

runtime::NodeOutput ChatAgent::run_tool(Turn& turn, const llm::LlmToolCall& call,
                                        json::Value arguments, json::Value decision,
                                        const StepContext& context) const {
  const graph::NodeId& node = turn.state.current_node;
  // The completed event reuses these fields, adding the duration and either the result or the
  // error.
  json::Object started{{"arguments", arguments}, {"callId", call.id}, {"tool", call.name}};
  if (context.repeats_step) started.set("repeated", true);
  announce(context, node, {"tool-call-started", started});
  const Clock::time_point start = Clock::now();
  // resolve cannot return null here: step calls run_tool only after resolving the same name.
  ToolResult result = (*tools_->resolve(call.name)->handler)(arguments);
  json::Object ended = std::move(started);
  ended.set("durationMs", milliseconds_since(start));
  if (result) ended.set("result", *result);
  else ended.set("error", result.error());
  announce(context, node, {"tool-call-completed", std::move(ended)});

  // A failed tool gives the model the text "tool_error:<message>" instead of failing the node.
  json::Value value = result ? std::move(*result) : json::Value("tool_error:" + result.error());
  turn.trace("observation:" + json::to_string(value));
  turn.answer_call(call, tool_result_text(std::move(value)), std::move(decision),
                   context.repeats_step);
  return go_on(turn);
}

runtime::NodeOutput ChatAgent::go_on(Turn& turn) const {
  // The turn's progress is written back before either path stores the book.
  turn.book.set(std::string(kTurn), std::move(turn.progress));
  if (turn.sent) {
    // The branch goes on as a Send of its own, its conversation and turn in
    // the input: the graph's channels see none of it until the turn ends.
    json::Object input = *turn.sent;
    input.set(settings_.messages_channel, turn.branch_messages(settings_.messages_channel));
    input.set(branch_key(turn.state.current_node), std::move(turn.book));
    runtime::NodeOutput output;
    // The branch re-enters the same node with its own input instead of updating channels.
    output.sends.push_back(runtime::Task{turn.state.current_node, std::move(input)});
    return output;
  }
  runtime::NodeOutput output =
      runtime::NodeOutput::from_update(turn.update(settings_.messages_channel));
  // Outside a branch, the node loops to itself with the update applied.
  output.goto_nodes = std::vector<graph::NodeId>{turn.state.current_node};
  return output;
}

runtime::NodeOutput ChatAgent::end_turn(Turn& turn, json::Value answer,
                                        std::optional<std::string_view> final_text) const {
  runtime::UpdateMap update;
  if (turn.sent) {
    // The branch's messages join the graph's conversation at once, as one
    // stretch: the Sends' updates merge in the order sent.
    json::Array own = turn.branch_messages(settings_.messages_channel,
                                           static_cast<std::size_t>(count_in(turn.book, kOwnFrom)));
    if (!own.empty()) update.set(settings_.messages_channel, std::move(own));
  } else {
    // The graph's record drops the turn and any leftover decisions so the next turn starts fresh;
    // "modelCalls" is kept and keeps counting.
    turn.book.erase(kTurn);
    turn.book.erase(kDecisions);
    update = turn.update(settings_.messages_channel);
  }
  // Both paths write the result to the output channel, with no approval requests.
  update.set(settings_.output_channel, result_of(turn.progress, std::move(answer), {}, final_text));
  return runtime::NodeOutput::from_update(std::move(update));
}

runtime::NodeOutput ChatAgent::suspend(Turn& turn,
                                       std::span<const llm::LlmToolCall> waiting) const {
  // Only waiting calls to known tools that need approval become requests; the others are met again
  // when the step runs after resumption.
  json::Array requests;
  for (const llm::LlmToolCall& call : waiting) {
    const RegisteredTool* tool = tools_->resolve(call.name);
    if (tool == nullptr || !tool->definition.requires_approval) continue;
    turn.trace("observation:approval_required:" + call.name);
    requests.push_back(json::Object{
        {"arguments", call.arguments},
        {"callId", call.id},
        {"reason", "Tool '" + call.name + "' requires human approval before execution."},
        {"subject", "tool:" + call.name},
        {"tool", call.name}});
  }
  runtime::UpdateMap update;
  if (turn.sent) {
    // The branch runs this step again once decided; until then the graph's
    // record lists what it waits for. The output channel is left for the
    // branch's result alone.
    json::Object book = turn.graph_book();
    book.set(std::string(kAwaiting), std::move(requests));
    update.set(agent_channel(turn.state.current_node), std::move(book));
  } else {
    // Outside a branch, the record keeps the awaiting requests and the turn so far, and the output
    // channel shows a null answer with the requests and requiresHumanReview true.
    turn.book.set(std::string(kAwaiting), requests);
    turn.book.set(std::string(kTurn), turn.progress);
    update = turn.update(settings_.messages_channel);
    update.set(settings_.output_channel, result_of(turn.progress, nullptr, std::move(requests)));
  }
  runtime::NodeOutput output;
  // The interrupt carries the update, so the graph's channels record what the node waits on.
  output.interrupt = runtime::Interrupt{std::string(kApprovalRequiredReason), std::move(update)};
  return output;
}

// Example: prompt "Be brief" and context channel "city" holding "Oslo" give "Be brief\n\ncity:
// \"Oslo\""; a missing channel is written as null. Without context channels the prompt is passed
// on unchanged, even when unset.
std::optional<std::string> ChatAgent::system_text(const json::Object& channels) const {
  if (settings_.context_channels.empty()) return settings_.system_prompt;
  std::string text = settings_.system_prompt.value_or("");
  for (const std::string& name : settings_.context_channels) {
    // A blank line separates parts, or one newline when the text already ends in one.
    if (!text.empty()) text += text.ends_with('\n') ? "\n" : "\n\n";
    text += name + ": ";
    const json::Value* value = channels.find(name);
    json::write(value ? *value : json::Value(nullptr), text);
  }
  return text;
}

namespace {
constexpr std::string_view kAgentChannelPrefix = "__agent:";
}  // namespace

// Example: node "plan" has the channel "__agent:plan".
std::string agent_channel(const graph::NodeId& node) {
  return std::string(kAgentChannelPrefix) + node.str();
}

bool is_agent_channel(std::string_view channel) { return channel.starts_with(kAgentChannelPrefix); }

// Empty when the node's record is missing or holds no awaiting list.
json::Array awaiting_decisions(const json::Object& channels, const graph::NodeId& node) {
  return array_in(object_in(channels, agent_channel(node)), kAwaiting);
}

// Returns the node's record with the new decisions merged in, or the first problem; the record in
// channels is not changed here.
std::expected<json::Value, std::string> with_decisions(
    const json::Object& channels, const graph::NodeId& node, const json::Object& decisions,
    const std::vector<std::string>& approve_tools) {
  json::Object book = object_in(channels, agent_channel(node));
  const json::Array awaiting = array_in(book, kAwaiting);
  // Decisions are accepted only while the node waits on a request.
  if (awaiting.empty()) {
    return std::unexpected("node '" + node.str() + "' waits on no decision about a tool call");
  }
  json::Object taken = object_in(book, kDecisions);
  for (const json::Value& request : awaiting) {
    const json::Object* fields = request.if_object();
    if (fields == nullptr) continue;
    const std::string tool = text_in(*fields, "tool");
    // Every awaiting request whose tool is in approve_tools is approved first.
    if (std::ranges::find(approve_tools, tool) != approve_tools.end()) {
      taken.set(text_in(*fields, "callId"), json::Object{{"action", "approve"}});
    }
  }
  // Explicit decisions come after the automatic ones, so they replace any approval given to the
  // same call id; each must name an awaiting call.
  for (const auto& [call_id, decision] : decisions) {
    const bool waited_on = std::ranges::any_of(awaiting, [&](const json::Value& request) {
      const json::Object* fields = request.if_object();
      return fields != nullptr && text_in(*fields, "callId") == call_id;
    });
    if (!waited_on) {
      return std::unexpected("no call '" + call_id + "' waits on a decision at node '" +
                             node.str() + "'");
    }
    auto read = read_decision(decision);
    if (!read) return std::unexpected("decision on call '" + call_id + "': " + read.error());
    taken.set(call_id, std::move(*read));
  }
  book.set(std::string(kDecisions), std::move(taken));
  return book;
}

namespace {

// A decision as the agent keeps it: {"action": "approve"}, {"action":
// "reject", "reason"?} or {"action": "edit", "arguments"}.
std::expected<json::Value, std::string> read_decision(const json::Value& given) {
  // Example: "reject" gives {"action": "reject"}, {"reject": "too costly"} gives {"action":
  // "reject", "reason": "too costly"}, and {"edit": {...}} keeps the new arguments as given.
  const std::string* word = given.if_string();
  if (word != nullptr && (*word == "approve" || *word == "reject")) {
    return json::Object{{"action", *word}};
  }
  const json::Object* object = given.if_object();
  if (object != nullptr && object->size() == 1) {
    const auto& [key, value] = *object->begin();
    if (key == "reject" && value.is_string()) {
      return json::Object{{"action", "reject"}, {"reason", value}};
    }
    if (key == "edit") return json::Object{{"action", "edit"}, {"arguments", value}};
  }
  return std::unexpected(std::string(
      "a decision is \"approve\", \"reject\", {\"reject\": reason} or {\"edit\": arguments}"));
}

// The reasoning is the turn's entries one a line, then "final:{final_text}"
// when given: joined straight into the result, so a long answer is copied
// only there.
json::Value result_of(const json::Object& progress, json::Value answer, json::Array requests,
                      std::optional<std::string_view> final_text) {
  // The length reserves one separator per entry plus the final line, which is at least what the
  // joined text needs; non-string entries add empty lines.
  constexpr std::string_view kFinal = "final:";
  const json::Array entries = array_in(progress, "reasoning");
  std::size_t length = entries.size() + (final_text ? 1 + kFinal.size() + final_text->size() : 0);
  for (const json::Value& entry : entries) {
    if (const std::string* text = entry.if_string()) length += text->size();
  }
  std::string reasoning;
  reasoning.reserve(length);  // a long reply's trace is made once, never regrown
  const auto add_line = [&reasoning](std::string_view head, std::string_view rest) {
    if (!reasoning.empty()) reasoning += '\n';
    reasoning.append(head).append(rest);
  };
  for (const json::Value& entry : entries) {
    const std::string* text = entry.if_string();
    add_line(text != nullptr ? std::string_view(*text) : std::string_view(), {});
  }
  if (final_text) add_line(kFinal, *final_text);
  json::Object usage = object_in(progress, "usage");
  // Adding empty usage fills in all four keys as zero, so the result always reports every count.
  add_usage(usage, {});
  return json::Object{{"answer", std::move(answer)},
                      {"approvalRequests", requests},
                      {"reasoning", std::move(reasoning)},
                      {"requiresHumanReview", !requests.empty()},
                      {"stopReasons", array_in(progress, "stopReasons")},
                      {"usage", std::move(usage)}};
}

// The whole reply when it is one JSON value (all a service's structured mode
// gives, whatever text its strings hold), else the answer after "FINAL:".
std::expected<json::Value, json::Error> structured_answer(std::string_view reply) {
  // A reply that is whole JSON is taken as is, before "FINAL:" is looked for.
  auto whole = json::parse(reply);
  if (whole) return whole;
  return json::parse(final_answer(reply));
}

// text without its leading and trailing white space, in text's own buffer.
std::string trimmed(std::string text) {
  // Example: "  hi\n" becomes "hi", by trimming the same string's buffer without a new allocation.
  const std::string_view kept = text::trim_white_space(text);
  const auto start = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.erase(0, start);
  return text;
}

std::optional<std::string> unfinished_reply(const llm::LlmResponse& response) {
  // The token-limit check comes first, using cut_short's message; otherwise only a stop reason in
  // kUnfinished or kMistralError marks a reply unfinished.
  if (llm::stopped_at_token_limit(response)) return cut_short(response).message();
  const std::optional<std::string>& reason = response.stop_reason;
  if (!reason ||
      (*reason != kMistralError && std::ranges::find(kUnfinished, *reason) == kUnfinished.end())) {
    return std::nullopt;
  }
  return "the model's reply is not a finished answer (stop reason \"" + *reason + "\")";
}

constexpr std::array<std::string_view, 4> kUsageKeys = {
    "cacheCreationInputTokens", "cacheReadInputTokens", "inputTokens", "outputTokens"};

// Cache counts that the provider leaves unset count as zero.
json::Object usage_of(const llm::LlmResponse& response) {
  return json::Object{
      {"cacheCreationInputTokens", response.cache_creation_input_tokens.value_or(0)},
      {"cacheReadInputTokens", response.cache_read_input_tokens.value_or(0)},
      {"inputTokens", response.input_tokens},
      {"outputTokens", response.output_tokens}};
}

// Adds usage's counts into total; every key is there afterwards.
void add_usage(json::Object& total, const json::Object& usage) {
  for (std::string_view key : kUsageKeys) {
    total.set(std::string(key), count_in(total, key) + count_in(usage, key));
  }
}

// The reply to request, streamed to context.on_token when the caller listens
// for tokens.
llm::LlmResult ask(const llm::LlmGateway& gateway, llm::LlmRequest request,
                   std::uint64_t model_call, const StepContext& context) {
  // Without a token listener the reply is awaited whole; otherwise each streamed piece reaches
  // on_token, tagged with its model-call number.
  if (!context.on_token) return gateway.complete(std::move(request));
  return gateway.complete_streamed(
      std::move(request), [&](std::string_view text) { context.on_token(model_call, text); });
}

// Reports the event, and logs it without the texts it may carry (a tool's
// arguments and result): its strings and numbers become the record's fields.
void announce(const StepContext& context, const graph::NodeId& node, AgentEvent event) {
  // Strings and numbers become log fields, other values are left out, and the text is built only
  // when debug logging of the runtime is on.
  if (log::enabled(log::Area::kRuntime, log::Level::kDebug)) {
    std::vector<log::Field> fields{{"node", node.str()}, {"event", event.type}};
    for (const auto& [key, value] : event.details) {
      if (key == "arguments" || key == "result") continue;
      if (const std::string* text = value.if_string()) fields.push_back({key, *text});
      else if (auto number = value.as_f64()) fields.push_back({key, *number});
    }
    log::write(log::Area::kRuntime, log::Level::kDebug, "agent '" + node.str() + "' " + event.type,
               fields);
  }
  if (context.report) context.report(std::move(event));
}

}  // namespace

}  // namespace quennal::agents
