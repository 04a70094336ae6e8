/*
 * Maps a gateway LlmRequest onto Anthropic Messages API parameters, sends them through an
 * AnthropicPort and maps the raw reply back into an LlmResponse. exchange ties the steps together:
 * build_params folds system turns into one cached system block, reshapes the conversation so that
 * roles alternate, and adds an answer tool when a response schema is asked for; map_response then
 * turns tool_use blocks into tool calls or into the structured answer. HttpAnthropicPort writes
 * the JSON body, posts it, and reads the reply either strictly as one body or, when streaming,
 * through MessageStreamReader, which builds the same raw response from server-sent events. Both
 * reading paths pass blocks through keep_block, so they keep the same blocks.
 */
#include "llm-gateway/anthropic.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "json/record.h"
#include "json/writer.h"
#include "llm-gateway/env.h"
#include "llm-gateway/sse.h"
#include "llm-gateway/structured.h"

namespace quennal::llm {

namespace {

using json::Error;
using json::Field;
using json::Parser;
using json::read_into;

constexpr std::string_view kServiceName = "anthropic";
constexpr std::string_view kApiVersion = "2023-06-01";
constexpr std::string_view kSystemSeparator = "\n\n";

// answer_tool, when set, is added to the tools and the model made to call a tool.
AnthropicCreateParams build_params(LlmRequest request, LlmProvider served,
                                   std::string_view default_model,
                                   const std::optional<AnswerTool>& answer_tool);
LlmResponse map_response(AnthropicRawResponse raw, std::string model, LlmProvider provider,
                         const std::optional<AnswerTool>& answer_tool);
json::Value ephemeral_cache_control();
// Adds block to the blocks the mapping reads: a text block with text joins
// a text block before it, a tool_use block is kept, any other is dropped.
void keep_block(std::vector<ContentBlock>& kept, ContentBlock block);
// on_text with each text block's text.
void deliver_texts(const AnthropicRawResponse& raw, const TextDeltas& on_text);

}  // namespace

std::expected<std::unique_ptr<AnthropicAdapter>, LlmError> AnthropicAdapter::from_env() {
  auto key = env_text(kAnthropicKeyVariable);
  if (!key) return std::unexpected(LlmError::provider("ANTHROPIC_API_KEY is not set"));
  return std::make_unique<AnthropicAdapter>(std::string(default_model(LlmProvider::kAnthropic)),
                                            std::make_unique<HttpAnthropicPort>(std::move(*key)));
}

LlmResult AnthropicAdapter::complete(LlmRequest request) const {
  // The lambda captures by reference, which holds because exchange calls it once, before complete
  // returns.
  return exchange(std::move(request),
                  [&](AnthropicCreateParams params) { return port_->create(std::move(params)); });
}

LlmResult AnthropicAdapter::complete_streamed(LlmRequest request, const TextDeltas& on_text) const {
  return exchange(std::move(request), [&](AnthropicCreateParams params) {
    params.stream = true;
    return port_->create_streamed(std::move(params), on_text);
  });
}

template <typename Create>
LlmResult AnthropicAdapter::exchange(LlmRequest request, Create&& create) const {
  // Checked before anything is built or sent, since write_double would silently write a non-finite
  // temperature as null.
  if (request.temperature && !std::isfinite(*request.temperature)) {
    return std::unexpected(LlmError::provider("temperature is not a finite number"));
  }
  // Read before request is moved away. The reply reports this requested provider, while
  // build_params is given provider_, the provider this adapter serves, to judge the model name.
  LlmProvider provider = request.provider;
  std::optional<AnswerTool> answer_tool;
  // Built from the schema and the request's own tools before request is moved, and kept here so
  // that map_response recognises the same tool that build_params added.
  if (request.response_schema) answer_tool.emplace(*request.response_schema, request.tools);
  AnthropicCreateParams params =
      build_params(std::move(request), provider_, default_model_, answer_tool);
  // Copied before params is moved into create, so the reply names the model actually sent, which
  // may be the default rather than the requested one.
  std::string model = params.model;
  auto raw = create(std::move(params));
  if (!raw) return std::unexpected(std::move(raw.error()));
  return map_response(std::move(*raw), std::move(model), provider, answer_tool);
}

std::expected<AnthropicRawResponse, LlmError> AnthropicPort::create_streamed(
    AnthropicCreateParams params, const TextDeltas& on_text) const {
  auto raw = create(std::move(params));
  // This default does not stream: on_text gets each text block's text only after the whole reply
  // has arrived, and gets nothing when create fails.
  if (raw) deliver_texts(*raw, on_text);
  return raw;
}

HttpAnthropicPort::HttpAnthropicPort(std::optional<std::string> api_key, std::string base_url,
                                     HttpLimits limits)
    : api_key_(std::move(api_key)),
      url_(endpoint_url(base_url, "/v1/messages")),
      service_{kServiceName, base_url == kDefaultBaseUrl ? "Anthropic" : endpoint_label(base_url),
               Secrets::of_request(base_url, api_key_)},
      client_(limits) {}

std::expected<AnthropicRawResponse, LlmError> HttpAnthropicPort::create(
    AnthropicCreateParams params) const {
  auto body = post_json(client_, service_, url_, headers(), write_create_body(params));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_reply(*body);
}

std::expected<AnthropicRawResponse, LlmError> HttpAnthropicPort::create_streamed(
    AnthropicCreateParams params, const TextDeltas& on_text) const {
  params.stream = true;
  MessageStreamReader stream(on_text);
  // Every chunk of the body goes to the stream reader, and the reader's progress (kWhole after
  // message_stop) is handed back to post_json.
  const BodySink sink = [&](std::string_view bytes) { return stream.feed(bytes); };
  auto body = post_json(client_, service_, url_, headers(), write_create_body(params), &sink);
  if (!body) return std::unexpected(std::move(body.error()));
  // No event at all means the server sent a plain JSON body, such as an error object or an
  // unstreamed reply, so it is read as create reads it and its text is delivered in one go.
  if (!stream.began()) {
    auto raw = read_reply(*body);
    if (raw) deliver_texts(*raw, on_text);
    return raw;
  }
  // finish is callable only on an rvalue, so the reader cannot be used after it has given up its
  // reply.
  return std::move(stream).finish(service_);
}

std::vector<HttpHeader> HttpAnthropicPort::headers() const {
  std::vector<HttpHeader> headers{{"anthropic-version", std::string(kApiVersion)}};
  // An empty key still sends the header; only an absent key leaves it out.
  if (api_key_) headers.push_back({"x-api-key", *api_key_});
  return headers;
}

std::expected<AnthropicRawResponse, LlmError> HttpAnthropicPort::read_reply(
    std::string_view body) const {
  auto raw = read_raw_response(body);
  // Both kinds of failure carry service_, so the message shows the service's label and not the
  // key.
  if (!raw) return std::unexpected(decode_failure(service_, raw.error().message()));
  if (raw->error) return std::unexpected(reported_failure(service_, *raw->error));
  return std::move(*raw);
}

std::string write_create_body(const AnthropicCreateParams& params) {
  // Object keeps its keys sorted, so the order of the set calls below does not change the written
  // body.
  json::Object body;
  body.set("model", params.model);
  body.set("max_tokens", params.max_tokens);
  json::Array messages;
  for (const AnthropicMessage& message : params.messages) {
    messages.emplace_back(
        json::Object{{"role", message.role == AnthropicRole::kAssistant ? "assistant" : "user"},
                     {"content", message.content}});
  }
  body.set("messages", std::move(messages));
  // A false stream flag is left out of the body rather than written as false.
  if (params.stream) body.set("stream", true);
  if (params.system) {
    json::Array blocks;
    for (const SystemBlock& block : *params.system) {
      json::Object written{{"type", "text"}, {"text", block.text}};
      if (block.cache) written.set("cache_control", ephemeral_cache_control());
      blocks.emplace_back(std::move(written));
    }
    body.set("system", std::move(blocks));
  }
  if (params.temperature) body.set("temperature", *params.temperature);
  if (params.stop_sequences) {
    json::Array stop;
    for (const std::string& sequence : *params.stop_sequences) stop.emplace_back(sequence);
    body.set("stop_sequences", std::move(stop));
  }
  if (params.tools) {
    json::Array tools;
    for (const ToolParam& tool : *params.tools) {
      json::Object written{{"name", tool.name}, {"input_schema", tool.input_schema}};
      if (tool.description) written.set("description", *tool.description);
      if (tool.cache) written.set("cache_control", ephemeral_cache_control());
      tools.emplace_back(std::move(written));
    }
    body.set("tools", std::move(tools));
  }
  if (params.tool_choice) body.set("tool_choice", *params.tool_choice);
  return json::to_string(body);
}

namespace {

std::expected<ContentBlock, Error> read_content_block(Parser& parser) {
  // The field indices match the switch cases below; type is the only required field.
  static constexpr std::array<Field, 5> kFields{
      {{"type", true}, {"id", false}, {"name", false}, {"input", false}, {"text", false}}};
  ContentBlock block;
  auto ok = json::read_record(parser, "ContentBlock", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_into(json::read_string(parser), block.type);
      case 1: return read_into(json::read_optional_string(parser), block.id);
      case 2: return read_into(json::read_optional_string(parser), block.name);
      case 3: return read_into(json::read_optional_value(parser), block.input);
      default: return read_into(json::read_optional_string(parser), block.text);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return block;
}

std::expected<AnthropicUsage, Error> read_usage(Parser& parser) {
  // The two token counts are required; the two cache counts may be absent.
  static constexpr std::array<Field, 4> kFields{{{"input_tokens", true},
                                                 {"output_tokens", true},
                                                 {"cache_read_input_tokens", false},
                                                 {"cache_creation_input_tokens", false}}};
  AnthropicUsage usage;
  auto ok = json::read_record(parser, "AnthropicUsage", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_into(json::read_u32(parser), usage.input_tokens);
      case 1: return read_into(json::read_u32(parser), usage.output_tokens);
      case 2: return read_into(json::read_optional_u32(parser), usage.cache_read_input_tokens);
      default: return read_into(json::read_optional_u32(parser), usage.cache_creation_input_tokens);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return usage;
}

// The blocks the reply mapping reads: text blocks, adjacent ones joined, and
// at most kMaxToolCallsPerReply tool_use blocks.
std::expected<std::vector<ContentBlock>, Error> read_content(Parser& parser) {
  std::vector<ContentBlock> kept;
  std::size_t tool_uses = 0;
  auto ok = json::read_elements(parser, [&](Parser& p) -> std::expected<void, Error> {
    auto block = read_content_block(p);
    if (!block) return std::unexpected(block.error());
    // The post-increment compares the count before this block. With a bound of 2, the first two
    // tool_use blocks see 0 and 1 and pass, and the third sees 2 and fails.
    if (block->type == "tool_use" && tool_uses++ == kMaxToolCallsPerReply) {
      return std::unexpected(too_many_tool_calls(p));
    }
    // Blocks of other types have been read and checked by now, and keep_block drops them.
    keep_block(kept, std::move(*block));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return kept;
}

}  // namespace

std::expected<AnthropicRawResponse, Error> read_raw_response(std::string_view body) {
  // content and usage are required unless the body reports an error.
  static constexpr std::array<Field, 4> kFields{
      {{"content", false}, {"stop_reason", false}, {"usage", false}, {"error", false}}};
  Parser parser(body);
  AnthropicRawResponse raw;
  std::optional<std::vector<ContentBlock>> content;
  std::optional<AnthropicUsage> usage;
  auto ok = json::read_record(parser, "AnthropicRawResponse", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_into(read_content(parser), content);
      case 1: return read_into(json::read_optional_string(parser), raw.stop_reason);
      case 2: return read_into(read_usage(parser), usage);
      default: return read_into(json::read_optional_value(parser), raw.error);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  if (!raw.error) {
    if (!content) return std::unexpected(json::missing_field(parser, "content"));
    if (!usage) return std::unexpected(json::missing_field(parser, "usage"));
  }
  if (auto end = parser.finish(); !end) return std::unexpected(end.error());
  // A body holding an error object gets empty content and zero token counts.
  raw.content = std::move(content).value_or(std::vector<ContentBlock>{});
  raw.usage = usage.value_or(AnthropicUsage{});
  return raw;
}

namespace {

std::string join_system_text(const LlmRequest& request) {
  std::string text;
  auto add = [&](std::string_view part) {
    // The separator goes only between non-empty text: parts "a" and "b" give "a\n\nb". An empty
    // first part leaves no leading separator.
    if (!text.empty()) text += kSystemSeparator;
    text += part;
  };
  if (request.system && !request.system->empty()) add(*request.system);
  for (const LlmMessage& message : request.messages) {
    // System turns follow request.system in conversation order, wherever they stand among the
    // other turns.
    if (message.role == "system") add(message.content);
  }
  return text;
}

// An assistant turn of the native tool protocol: its text, then one tool_use
// block per call.
json::Value assistant_blocks(LlmMessage& message) {
  json::Array blocks;
  // Empty text is left out rather than sent as an empty text block.
  if (!message.content.empty()) {
    blocks.emplace_back(json::Object{{"type", "text"}, {"text", std::move(message.content)}});
  }
  for (LlmToolCall& call : message.tool_calls) {
    // Arguments that are not an object become an empty object, so each tool_use input is written
    // as an object.
    json::Value input =
        call.arguments.is_object() ? std::move(call.arguments) : json::Value(json::Object{});
    blocks.emplace_back(json::Object{{"type", "tool_use"},
                                     {"id", std::move(call.id)},
                                     {"name", std::move(call.name)},
                                     {"input", std::move(input)}});
  }
  return blocks;
}

json::Value tool_result_block(LlmMessage& message) {
  return json::Object{{"type", "tool_result"},
                      {"tool_use_id", std::move(message.tool_call_id)},
                      {"content", std::move(message.content)}};
}

// Maps the conversation: system turns are left out (they join the system
// text), tool turns tied to a call become tool_result blocks of one user turn, and a user
// turn right after tool results joins that turn as a text block, so that
// roles alternate.
std::vector<AnthropicMessage> messages_for(std::vector<LlmMessage>& messages) {
  std::vector<AnthropicMessage> mapped;
  bool open_results = false;  // the last mapped turn is a user turn of tool results
  for (LlmMessage& message : messages) {
    if (message.role == "system") continue;
    // A tool turn without a call id does not take this branch: it joins an open result turn as
    // text, or otherwise becomes a plain user turn.
    if (message.role == "tool" && !message.tool_call_id.empty()) {
      // Consecutive results share one user turn. For example, an assistant turn with two calls,
      // then tool A, tool B and user "go on", maps to that assistant turn and one user turn
      // holding [result A, result B, text "go on"].
      if (!open_results) mapped.push_back({AnthropicRole::kUser, json::Array{}});
      mapped.back().content.as_array().push_back(tool_result_block(message));
      open_results = true;
    } else if (message.role == "assistant") {
      json::Value content = message.tool_calls.empty() ? json::Value(std::move(message.content))
                                                       : assistant_blocks(message);
      mapped.push_back({AnthropicRole::kAssistant, std::move(content)});
      // An assistant turn closes the result turn, so the next tool result opens a fresh user turn.
      open_results = false;
    } else if (open_results) {
      mapped.back().content.as_array().emplace_back(
          json::Object{{"type", "text"}, {"text", std::move(message.content)}});
    } else {
      // Content stays a plain string here; two adjacent user turns are left as two turns.
      mapped.push_back({AnthropicRole::kUser, std::move(message.content)});
    }
  }
  return mapped;
}

// An agent with tools of its own may still call them before it answers
// ("any"); without, it is made to call the answer tool.
json::Value answer_tool_choice(const AnswerTool& answer_tool, bool other_tools) {
  // The written key order does not depend on this order, because Object sorts its keys.
  if (other_tools) return json::Object{{"type", "any"}};
  return json::Object{{"name", answer_tool.name()}, {"type", "tool"}};
}

AnthropicCreateParams build_params(LlmRequest request, LlmProvider served,
                                   std::string_view default_model,
                                   const std::optional<AnswerTool>& answer_tool) {
  AnthropicCreateParams params;
  std::string system_text = join_system_text(request);
  // The true flag puts cache_control on the one system block.
  if (!system_text.empty())
    params.system = std::vector<SystemBlock>{{std::move(system_text), true}};
  params.messages = messages_for(request.messages);
  std::vector<ToolParam> tools;
  if (request.tools) {
    for (LlmToolDef& tool : *request.tools) {
      tools.push_back({std::move(tool.name), std::move(tool.description),
                       object_schema(std::move(tool.parameters)), false});
    }
  }
  if (answer_tool) {
    // other_tools is judged before the answer tool is appended, so it counts only the caller's
    // tools.
    params.tool_choice = answer_tool_choice(*answer_tool, !tools.empty());
    tools.push_back({answer_tool->name(), std::string(answer_tool->description()),
                     answer_tool->input_schema(), false});
  }
  if (!tools.empty()) {
    // Only the last tool is flagged for cache_control: the answer tool when there is one, else the
    // caller's last tool.
    tools.back().cache = true;
    params.tools = std::move(tools);
  }
  params.model =
      serves_model(served, request.model) ? std::move(request.model) : std::string(default_model);
  params.max_tokens = request.max_tokens.value_or(AnthropicAdapter::kDefaultMaxTokens);
  params.temperature = request.temperature;
  // An empty list is treated as none, so stop_sequences is only ever present with at least one
  // entry.
  if (request.stop_sequences && !request.stop_sequences->empty()) {
    params.stop_sequences = std::move(request.stop_sequences);
  }
  return params;
}

// A call of the answer tool is the reply's answer, never a tool call; it
// counts only when the model called no other tool alongside it.
LlmResponse map_response(AnthropicRawResponse raw, std::string model, LlmProvider provider,
                         const std::optional<AnswerTool>& answer_tool) {
  LlmResponse response;
  std::vector<LlmToolCall> calls;
  std::optional<std::string> answer;
  for (ContentBlock& block : raw.content) {
    if (block.type == "text" && block.text) {
      response.content += *block.text;
    } else if (block.type == "tool_use" && answer_tool && block.name == answer_tool->name() &&
               !block.unreadable_input) {
      // Only the first readable answer-tool call counts; later ones are ignored.
      if (!answer) answer = answer_tool->answer_text(block.input.value_or(json::Object{}));
    } else if (block.type == "tool_use") {
      std::string id = std::move(block.id).value_or("");
      // A missing or empty id is replaced with a generated one, so every call carries an id.
      if (id.empty()) id = make_tool_call_id();
      LlmToolCall& call = calls.emplace_back(std::move(id), std::move(block.name).value_or(""),
                                             std::move(block.input).value_or(json::Object{}));
      if (block.unreadable_input) read_arguments_text(call, *block.unreadable_input);
    }
  }
  // Tool calls take precedence. Otherwise the answer replaces all joined text: text "Sure" plus an
  // answer call yields the answer's text alone.
  if (!calls.empty()) response.tool_calls = std::move(calls);
  else if (answer) response.content = std::move(*answer);
  response.stop_reason = std::move(raw.stop_reason);
  response.input_tokens = raw.usage.input_tokens;
  response.output_tokens = raw.usage.output_tokens;
  // Cache counts the reply leaves out are reported as 0.
  response.cache_read_input_tokens = raw.usage.cache_read_input_tokens.value_or(0);
  response.cache_creation_input_tokens = raw.usage.cache_creation_input_tokens.value_or(0);
  response.model = std::move(model);
  response.provider = provider;
  return response;
}

json::Value ephemeral_cache_control() { return json::Object{{"type", "ephemeral"}}; }

void keep_block(std::vector<ContentBlock>& kept, ContentBlock block) {
  if (block.type == "text" && block.text) {
    // Only text blocks that have text are ever kept, so a kept text block at the back always has
    // text to append to. A text block after a tool_use starts a new block.
    if (!kept.empty() && kept.back().type == "text") {
      *kept.back().text += *block.text;
    } else {
      kept.push_back(std::move(block));
    }
  } else if (block.type == "tool_use") {
    kept.push_back(std::move(block));
  }
}

void deliver_texts(const AnthropicRawResponse& raw, const TextDeltas& on_text) {
  for (const ContentBlock& block : raw.content) {
    // Empty texts are skipped, as they are in the streamed path.
    if (block.type == "text" && block.text && !block.text->empty()) on_text(*block.text);
  }
}

}  // namespace

MessageStreamReader::MessageStreamReader(const TextDeltas& on_text)
    : on_text_(on_text), events_([this](const SseEvent& event) { take(event.data); }) {}

BodyProgress MessageStreamReader::feed(std::string_view bytes) {
  events_.feed(bytes);
  return ended_ ? BodyProgress::kWhole : BodyProgress::kMore;
}

void MessageStreamReader::take(std::string_view data) {
  // Set even for events that are ignored or fail, so create_streamed takes the stream path once
  // any event has arrived.
  began_ = true;
  // After a failure, an error event or message_stop, later events are dropped, and the first
  // reason is the one kept.
  if (failure_ || raw_.error || ended_) return;
  auto event = json::parse(data);
  const json::Object* fields = event ? event->if_object() : nullptr;
  const std::string* type = fields != nullptr ? string_in(*fields, "type") : nullptr;
  if (type == nullptr) {
    // A parse failure keeps the parser's message; valid JSON without a string type gets its own
    // message.
    failure_ = event ? "a stream event has no type" : "stream event: " + event.error().message();
    return;
  }
  if (*type == "message_start") {
    const json::Object* message = object_in(*fields, "message");
    const json::Object* usage = message != nullptr ? object_in(*message, "usage") : nullptr;
    if (usage == nullptr) {
      failure_ = "message_start holds no usage";
      return;
    }
    started_ = true;
    take_usage(*usage);
  } else if (*type == "content_block_start") {
    start_block(*fields);
  } else if (*type == "content_block_delta") {
    add_delta(*fields);
  } else if (*type == "content_block_stop") {
    if (auto index = block_index(*fields)) stop_block(*index);
  } else if (*type == "message_delta") {
    const json::Object* delta = object_in(*fields, "delta");
    const std::string* reason = delta != nullptr ? string_in(*delta, "stop_reason") : nullptr;
    // Only a stop reason marks the stream as finished; a message_delta without one just updates
    // the usage.
    if (reason != nullptr) {
      raw_.stop_reason = *reason;
      finished_ = true;
    }
    // Counts given here overwrite the ones message_start gave.
    if (const json::Object* usage = object_in(*fields, "usage")) take_usage(*usage);
  } else if (*type == "message_stop") {
    ended_ = true;
  } else if (*type == "error") {
    const json::Value* error = fields->find("error");
    // An error event without an "error" member keeps the whole event as the error.
    raw_.error = error != nullptr ? *error : json::Value(*fields);
  }
}

void MessageStreamReader::take_usage(const json::Object& usage) {
  // Only counts that are present and readable as u32 replace the current values.
  if (auto count = u32_in(usage, "input_tokens")) raw_.usage.input_tokens = *count;
  if (auto count = u32_in(usage, "output_tokens")) raw_.usage.output_tokens = *count;
  if (auto count = u32_in(usage, "cache_read_input_tokens")) {
    raw_.usage.cache_read_input_tokens = count;
  }
  if (auto count = u32_in(usage, "cache_creation_input_tokens")) {
    raw_.usage.cache_creation_input_tokens = count;
  }
}

std::optional<std::size_t> MessageStreamReader::block_index(const json::Object& event) {
  auto index = u32_in(event, "index");
  // The index must name a block that has already started; a missing or too large index records a
  // failure.
  if (!index || *index >= blocks_.size()) {
    failure_ = "an event names a content block that did not start";
    return std::nullopt;
  }
  return *index;
}

void MessageStreamReader::start_block(const json::Object& event) {
  const json::Object* block = object_in(event, "content_block");
  const std::string* type = block != nullptr ? string_in(*block, "type") : nullptr;
  // Blocks must start in order 0, 1, 2, and so on: each start's index must equal the number of
  // blocks started so far.
  if (type == nullptr || u32_in(event, "index") != blocks_.size()) {
    failure_ = "a content block starts out of order or without a type";
    return;
  }
  // The same bound and post-increment as read_content: one tool_use block past the bound fails the
  // stream.
  if (*type == "tool_use" && tool_uses_++ == kMaxToolCallsPerReply) {
    failure_ = "more than " + std::to_string(kMaxToolCallsPerReply) + " tool calls in one reply";
    return;
  }
  ContentBlock& started = blocks_.emplace_back();
  started.type = *type;
  if (const std::string* id = string_in(*block, "id")) started.id = *id;
  if (const std::string* name = string_in(*block, "name")) started.name = *name;
  if (const json::Value* input = block->find("input"); input != nullptr && !input->is_null()) {
    started.input = *input;  // kept unless deltas bring the input after all
  }
  // inputs_ grows in step with blocks_, so one index serves both.
  inputs_.emplace_back();
  const std::string* text = string_in(*block, "text");
  if (text != nullptr && *type == "text") {
    started.text = *text;
    // Text given whole at the block's start is delivered at once, like a delta.
    if (!text->empty()) on_text_(*text);
  }
}

void MessageStreamReader::add_delta(const json::Object& event) {
  auto index = block_index(event);
  const json::Object* delta = object_in(event, "delta");
  // A bad index has already been recorded as a failure; a missing delta object is simply skipped.
  if (!index || delta == nullptr) return;
  ContentBlock& block = blocks_[*index];
  const std::string* text = string_in(*delta, "text");
  // A text delta for a block that is not a text block falls through to the partial_json check.
  if (text != nullptr && block.type == "text") {
    append(block.text, *text);
    if (!text->empty()) on_text_(*text);
  } else if (const std::string* part = string_in(*delta, "partial_json")) {
    // Partial JSON pieces are only concatenated here; they are parsed once, when the block stops.
    inputs_[*index] += *part;
  }
}

void MessageStreamReader::stop_block(std::size_t index) {
  ContentBlock& block = blocks_[index];
  if (block.type != "tool_use") return;
  // exchange empties the buffer. When finish calls stop_block again for a block already stopped,
  // it finds no text and keeps the input parsed the first time.
  std::string text = std::exchange(inputs_[index], std::string());
  if (text.empty()) {  // given whole at the start, or none
    // A tool_use block that got no input at start and no deltas gets an empty object.
    if (!block.input) block.input = json::Object{};
    return;
  }
  auto input = json::parse(text);
  if (input) {
    block.input = std::move(*input);
  } else {
    block.input = json::Object{};
    block.unreadable_input = std::move(text);
  }
}

std::expected<AnthropicRawResponse, LlmError> MessageStreamReader::finish(
    const Service& service) && {
  // The checks run in order: a read failure, then an error event, then a missing message_start,
  // then a stream cut short.
  if (failure_) return std::unexpected(decode_failure(service, *failure_));
  if (raw_.error) return std::unexpected(reported_failure(service, *raw_.error));
  if (!started_) return std::unexpected(decode_failure(service, "the stream held no message"));
  // Either a stop reason from message_delta or message_stop is enough to count the stream as
  // complete.
  if (!ended_ && !finished_) return std::unexpected(decode_failure(service, kStreamCutShort));
  // This closes the blocks whose content_block_stop never came; blocks already stopped have empty
  // buffers and are left unchanged.
  for (std::size_t i = 0; i < blocks_.size(); ++i) stop_block(i);
  // The same filter as the strict reader: adjacent texts are joined and blocks other than text and
  // tool_use are dropped.
  for (ContentBlock& block : blocks_) keep_block(raw_.content, std::move(block));
  return std::move(raw_);
}

}  // namespace quennal::llm
