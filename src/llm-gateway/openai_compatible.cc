#include "llm-gateway/openai_compatible.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "json/parser.h"
#include "json/record.h"
#include "json/writer.h"
#include "llm-gateway/model_policy.h"
#include "llm-gateway/service_rules.h"
#include "llm-gateway/sse.h"
#include "llm-gateway/structured.h"

namespace quennal::llm {

namespace {

using json::Error;
using json::Field;
using json::Parser;
using json::read_into;

constexpr std::string_view kServiceName = "openai-compatible";
// Mistral refuses a user turn right after tool results ("Unexpected role
// 'user' after role 'tool'"): this assistant turn stands between them.
constexpr std::string_view kMistralBridge = "Noted.";

json::Value build_body(LlmRequest request, const std::string& model, LlmProvider served);

LlmResponse map_response(OpenAiChatResponse reply, std::string model, LlmProvider provider);
// on_text with the message's text, or its refusal when it has no text.
void deliver_text(const OpenAiMessage& message, const TextDeltas& on_text);

}  // namespace

std::unique_ptr<OpenAiCompatibleAdapter> OpenAiCompatibleAdapter::mistral(
    std::string api_key, std::optional<std::string> model) {
  return std::make_unique<OpenAiCompatibleAdapter>(
      LlmProvider::kMistral,
      std::move(model).value_or(std::string(default_model(LlmProvider::kMistral))),
      std::make_unique<HttpPort>(std::string(kMistralBaseUrl), std::move(api_key), HttpLimits{},
                                 "Mistral"));
}

std::unique_ptr<OpenAiCompatibleAdapter> OpenAiCompatibleAdapter::ollama(
    std::optional<std::string> model, std::optional<std::string> base_url) {
  return std::make_unique<OpenAiCompatibleAdapter>(
      LlmProvider::kOllama,
      std::move(model).value_or(std::string(default_model(LlmProvider::kOllama))),
      std::make_unique<HttpPort>(std::move(base_url).value_or(std::string(kOllamaBaseUrl)),
                                 std::nullopt, HttpLimits{}, "Ollama"));
}

LlmResult OpenAiCompatibleAdapter::complete(LlmRequest request) const {
  return exchange(std::move(request),
                  [&](json::Value body) { return port_->send(std::move(body)); });
}

LlmResult OpenAiCompatibleAdapter::complete_streamed(LlmRequest request,
                                                     const TextDeltas& on_text) const {
  return exchange(std::move(request),
                  [&](json::Value body) { return port_->send_streamed(std::move(body), on_text); });
}

template <typename Send>
LlmResult OpenAiCompatibleAdapter::exchange(LlmRequest request, Send&& send) const {
  if (request.temperature && !std::isfinite(*request.temperature)) {
    return std::unexpected(LlmError::provider("temperature is not a finite number"));
  }
  LlmProvider provider = request.provider;
  std::string model = serves_model(provider_, request.model) ? request.model : default_model_;
  auto reply = send(build_body(std::move(request), model, provider_));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return map_response(std::move(*reply), std::move(model), provider);
}

std::expected<OpenAiChatResponse, LlmError> OpenAiCompatiblePort::send_streamed(
    json::Value body, const TextDeltas& on_text) const {
  auto reply = send(std::move(body));
  if (reply) deliver_text(reply->choice.message, on_text);
  return reply;
}

HttpPort::HttpPort(std::string base_url, std::optional<std::string> api_key, HttpLimits limits,
                   std::optional<std::string> label)
    : url_(endpoint_url(base_url, "/chat/completions")),
      api_key_(std::move(api_key)),
      service_{kServiceName, std::move(label).value_or(endpoint_label(base_url)),
               Secrets::of_request(base_url, api_key_)},
      client_(limits) {}

std::expected<OpenAiChatResponse, LlmError> HttpPort::send(json::Value body) const {
  auto text = post_json(client_, service_, url_, headers(), json::to_string(body));
  if (!text) return std::unexpected(std::move(text.error()));
  return read_reply(*text);
}

std::expected<OpenAiChatResponse, LlmError> HttpPort::send_streamed(
    json::Value body, const TextDeltas& on_text) const {
  body.as_object().set("stream", true);
  ChatStreamReader stream(on_text);
  const BodySink sink = [&](std::string_view bytes) { return stream.feed(bytes); };
  auto text = post_json(client_, service_, url_, headers(), json::to_string(body), &sink);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!stream.began()) {
    auto reply = read_reply(*text);
    if (reply) deliver_text(reply->choice.message, on_text);
    return reply;
  }
  return std::move(stream).finish(service_);
}

std::vector<HttpHeader> HttpPort::headers() const {
  std::vector<HttpHeader> headers;
  if (api_key_ && !api_key_->empty()) headers.push_back({"authorization", "Bearer " + *api_key_});
  return headers;
}

std::expected<OpenAiChatResponse, LlmError> HttpPort::read_reply(std::string_view body) const {
  auto reply = read_chat_response(body);
  if (!reply) return std::unexpected(decode_failure(service_, reply.error().message()));
  if (reply->error) return std::unexpected(reported_failure(service_, *reply->error));
  return std::move(*reply);
}

namespace {

// A turn as the service reads it: an assistant turn with its tool calls (null
// content when it has no text), a tool turn tied to its call, or role and
// content alone.
json::Value message_for(LlmMessage& message) {
  json::Object written{{"role", std::move(message.role)}};
  if (!message.tool_calls.empty()) {
    json::Array calls;
    for (LlmToolCall& call : message.tool_calls) {
      json::Object function{{"name", std::move(call.name)},
                            {"arguments", json::to_string(call.arguments)}};
      calls.emplace_back(json::Object{
          {"id", std::move(call.id)}, {"type", "function"}, {"function", std::move(function)}});
    }
    written.set("tool_calls", std::move(calls));
    written.set("content", message.content.empty() ? json::Value(nullptr)
                                                   : json::Value(std::move(message.content)));
    return written;
  }
  if (!message.tool_call_id.empty()) written.set("tool_call_id", std::move(message.tool_call_id));
  written.set("content", std::move(message.content));
  return written;
}

// Strict mode is sent only where its rules hold (see fits_strict_mode):
// services refuse a strict schema outside them. Ollama reads no "strict".
json::Value response_format(json::Value schema, LlmProvider served) {
  json::Object format{{"name", std::string(kAnswerName)}};
  if (served != LlmProvider::kOllama && fits_strict_mode(schema)) format.set("strict", true);
  format.set("schema", std::move(schema));
  return json::Object{{"json_schema", std::move(format)}, {"type", "json_schema"}};
}

json::Value build_body(LlmRequest request, const std::string& model, LlmProvider served) {
  json::Object body;
  json::Array messages;
  if (request.system && !request.system->empty()) {
    messages.emplace_back(
        json::Object{{"role", "system"}, {"content", std::move(*request.system)}});
  }
  bool after_tool_results = false;
  for (LlmMessage& message : request.messages) {
    if (served == LlmProvider::kMistral && after_tool_results && message.role == "user") {
      messages.emplace_back(
          json::Object{{"content", std::string(kMistralBridge)}, {"role", "assistant"}});
    }
    after_tool_results = message.role == "tool";
    messages.emplace_back(message_for(message));
  }
  body.set("messages", std::move(messages));
  body.set("model", model);
  if (request.tools && !request.tools->empty()) {
    json::Array tools;
    for (LlmToolDef& tool : *request.tools) {
      json::Object function{{"name", std::move(tool.name)},
                            {"parameters", std::move(tool.parameters)}};
      if (tool.description) function.set("description", std::move(*tool.description));
      tools.emplace_back(json::Object{{"type", "function"}, {"function", std::move(function)}});
    }
    body.set("tools", std::move(tools));
  }
  if (request.temperature) body.set("temperature", *request.temperature);
  if (request.max_tokens) {
    body.set(std::string(rules_of(served).token_limit_field), *request.max_tokens);
  }
  if (request.stop_sequences && !request.stop_sequences->empty()) {
    json::Array stop;
    for (std::string& sequence : *request.stop_sequences) stop.emplace_back(std::move(sequence));
    body.set("stop", std::move(stop));
  }
  if (request.response_schema) {
    body.set("response_format", response_format(std::move(*request.response_schema), served));
  }
  return body;
}

// One chunk of a content array: its text when it is a text chunk; chunks of
// other types (thinking, images) give nothing.
std::expected<std::string, Error> read_chunk_text(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"type", false}, {"text", false}}};
  std::optional<std::string> type;
  std::optional<std::string> text;
  auto ok = json::read_record(parser, "ContentChunk", kFields, [&](std::size_t field) {
    if (field == 0) return read_into(json::read_optional_string(parser), type);
    return read_into(json::read_optional_string(parser), text);
  });
  if (!ok) return std::unexpected(ok.error());
  return type.value_or("text") == "text" ? std::move(text).value_or("") : std::string();
}

// A string, or an array of content chunks whose texts are joined.
std::expected<std::optional<std::string>, Error> read_content(Parser& parser) {
  auto next = parser.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Parser::Next::kArray) return json::read_optional_string(parser);
  auto texts = json::read_list(parser, read_chunk_text);
  if (!texts) return std::unexpected(texts.error());
  std::string joined;
  for (const std::string& text : *texts) joined += text;
  return joined;
}

std::expected<OpenAiToolCall, Error> read_tool_call(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"id", false}, {"function", true}}};
  static constexpr std::array<Field, 2> kFunctionFields{{{"name", true}, {"arguments", false}}};
  OpenAiToolCall call;
  auto read_function = [&]() -> std::expected<void, Error> {
    return json::read_record(parser, "RawFunctionCall", kFunctionFields, [&](std::size_t field) {
      if (field == 0) return read_into(json::read_string(parser), call.name);
      return read_into(parser.read_value(), call.arguments);
    });
  };
  auto ok = json::read_record(parser, "RawToolCall", kFields, [&](std::size_t field) {
    if (field == 0) return read_into(json::read_optional_string(parser), call.id);
    return read_function();
  });
  if (!ok) return std::unexpected(ok.error());
  return call;
}

// At most kMaxToolCallsPerReply calls; the error comes before the next is read.
std::expected<std::vector<OpenAiToolCall>, Error> read_tool_calls(Parser& parser) {
  std::size_t count = 0;
  return json::read_list(parser, [&](Parser& p) -> std::expected<OpenAiToolCall, Error> {
    if (count++ == kMaxToolCallsPerReply) return std::unexpected(too_many_tool_calls(p));
    return read_tool_call(p);
  });
}

std::expected<OpenAiMessage, Error> read_message(Parser& parser) {
  static constexpr std::array<Field, 3> kFields{
      {{"content", false}, {"refusal", false}, {"tool_calls", false}}};
  OpenAiMessage message;
  auto read_calls = [&] { return json::read_optional(parser, read_tool_calls); };
  auto ok = json::read_record(parser, "RawMessage", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_into(read_content(parser), message.content);
      case 1: return read_into(json::read_optional_string(parser), message.refusal);
      default: return read_into(read_calls(), message.tool_calls);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return message;
}

std::expected<OpenAiChoice, Error> read_choice(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"message", true}, {"finish_reason", false}}};
  OpenAiChoice choice;
  auto ok = json::read_record(parser, "RawChoice", kFields, [&](std::size_t field) {
    if (field == 0) return read_into(read_message(parser), choice.message);
    return read_into(json::read_optional_string(parser), choice.finish_reason);
  });
  if (!ok) return std::unexpected(ok.error());
  return choice;
}

std::expected<OpenAiUsage, Error> read_usage(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{
      {{"prompt_tokens", false}, {"completion_tokens", false}}};
  OpenAiUsage usage;
  auto ok = json::read_record(parser, "RawUsage", kFields, [&](std::size_t field) {
    if (field == 0) return read_into(json::read_optional_u32(parser), usage.prompt_tokens);
    return read_into(json::read_optional_u32(parser), usage.completion_tokens);
  });
  if (!ok) return std::unexpected(ok.error());
  return usage;
}

}  // namespace

std::expected<OpenAiChatResponse, Error> read_chat_response(std::string_view body) {
  // choices is required unless the body reports an error.
  static constexpr std::array<Field, 3> kFields{
      {{"choices", false}, {"usage", false}, {"error", false}}};
  Parser parser(body);
  OpenAiChatResponse response;
  std::optional<std::size_t> choice_count;  // set when choices is there and not null
  auto read_choices = [&]() -> std::expected<void, Error> {
    auto is_null = parser.take_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) return {};
    choice_count = 0;
    return json::read_elements(parser, [&](Parser& p) -> std::expected<void, Error> {
      auto choice = read_choice(p);
      if (!choice) return std::unexpected(choice.error());
      if ((*choice_count)++ == 0) response.choice = std::move(*choice);
      return {};
    });
  };
  auto ok = json::read_record(parser, "OpenAiChatResponse", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return read_choices();
      case 1: return read_into(json::read_optional(parser, read_usage), response.usage);
      default: return read_into(json::read_optional_value(parser), response.error);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  if (!response.error) {
    if (!choice_count) return std::unexpected(json::missing_field(parser, "choices"));
    if (*choice_count == 0) return std::unexpected(parser.error("`choices` is empty"));
  }
  if (auto end = parser.finish(); !end) return std::unexpected(end.error());
  return response;
}

namespace {

// JSON text in a string is read as the model's arguments; an object is taken
// as it is; anything else (null, absent) gives an empty object.
void set_arguments(LlmToolCall& call, json::Value given) {
  if (const std::string* text = given.if_string()) {
    read_arguments_text(call, *text);
  } else if (given.is_object()) {
    call.arguments = std::move(given);
  }
}

// A refusal is kept as such, and stands in for absent or empty content, so
// that it reaches the user.
LlmResponse map_response(OpenAiChatResponse reply, std::string model, LlmProvider provider) {
  LlmResponse response;
  OpenAiChoice& first = reply.choice;
  response.content = std::move(first.message.content).value_or("");
  if (first.message.refusal && !first.message.refusal->empty()) {
    response.refusal = std::move(first.message.refusal);
    if (response.content.empty()) response.content = *response.refusal;
  }
  if (first.message.tool_calls && !first.message.tool_calls->empty()) {
    std::vector<LlmToolCall>& calls = response.tool_calls.emplace();
    for (OpenAiToolCall& given : *first.message.tool_calls) {
      LlmToolCall& call = calls.emplace_back();
      call.id = std::move(given.id).value_or("");
      if (call.id.empty()) call.id = make_tool_call_id();
      call.name = std::move(given.name);
      set_arguments(call, std::move(given.arguments));
    }
  }
  response.stop_reason = std::move(first.finish_reason);
  if (reply.usage) {
    response.input_tokens = reply.usage->prompt_tokens.value_or(0);
    response.output_tokens = reply.usage->completion_tokens.value_or(0);
  }
  response.model = std::move(model);
  response.provider = provider;
  return response;
}

void deliver_text(const OpenAiMessage& message, const TextDeltas& on_text) {
  const std::optional<std::string>& text =
      message.content && !message.content->empty() ? message.content : message.refusal;
  if (text && !text->empty()) on_text(*text);
}

// The text of a delta's content: a string, or the text chunks of a list of
// chunks joined (a chunk without a type is text), as a whole reply's
// content is read.
std::string content_text(const json::Value& content) {
  if (const std::string* text = content.if_string()) return *text;
  const json::Array* chunks = content.if_array();
  if (chunks == nullptr) return {};
  std::string joined;
  for (const json::Value& chunk : *chunks) {
    const json::Object* fields = chunk.if_object();
    if (fields == nullptr) continue;
    const std::string* type = string_in(*fields, "type");
    const std::string* text = string_in(*fields, "text");
    if ((type == nullptr || *type == "text") && text != nullptr) joined += *text;
  }
  return joined;
}

}  // namespace

ChatStreamReader::ChatStreamReader(const TextDeltas& on_text)
    : on_text_(on_text), events_([this](const SseEvent& event) { take(event.data); }) {}

BodyProgress ChatStreamReader::feed(std::string_view bytes) {
  events_.feed(bytes);
  return ended_ ? BodyProgress::kWhole : BodyProgress::kMore;
}

void ChatStreamReader::take(std::string_view data) {
  began_ = true;
  if (data == "[DONE]") ended_ = true;
  if (failure_ || reply_.error || ended_) return;
  auto chunk = json::parse(data);
  const json::Object* object = chunk ? chunk->if_object() : nullptr;
  if (object == nullptr) {
    failure_ =
        chunk ? "a stream chunk is not an object" : "stream chunk: " + chunk.error().message();
    return;
  }
  if (const json::Value* error = object->find("error"); error != nullptr && !error->is_null()) {
    reply_.error = *error;
    return;
  }
  if (const json::Object* counts = object_in(*object, "usage")) {
    reply_.usage =
        OpenAiUsage{u32_in(*counts, "prompt_tokens"), u32_in(*counts, "completion_tokens")};
  }
  const json::Value* choices = object->find("choices");
  if (choices == nullptr || !choices->is_array()) return;
  for (const json::Value& choice : choices->as_array()) {
    const json::Object* fields = choice.if_object();
    if (fields != nullptr && u32_in(*fields, "index").value_or(0) == 0) take_choice(*fields);
  }
}

void ChatStreamReader::take_choice(const json::Object& choice) {
  has_choice_ = true;
  if (const std::string* reason = string_in(choice, "finish_reason")) {
    reply_.choice.finish_reason = *reason;
    finished_ = true;
  }
  const json::Object* fields = object_in(choice, "delta");
  if (fields == nullptr) return;
  OpenAiMessage& message = reply_.choice.message;
  if (const json::Value* content = fields->find("content")) {
    if (const std::string text = content_text(*content); !text.empty()) {
      append(message.content, text);
      on_text_(text);
    }
  }
  if (const std::string* refusal = string_in(*fields, "refusal"); refusal && !refusal->empty()) {
    append(message.refusal, *refusal);
    on_text_(*refusal);
  }
  const json::Value* calls = fields->find("tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const json::Value& call : calls->as_array()) {
    if (const json::Object* call_fields = call.if_object()) take_tool_call(*call_fields);
    if (failure_) return;
  }
}

void ChatStreamReader::take_tool_call(const json::Object& delta) {
  const auto at = call_for(delta);
  if (!at) return;
  last_call_ = *at;
  OpenAiToolCall& call = calls_[*at].call;
  if (const std::string* id = string_in(delta, "id"); id != nullptr && !call.id) {
    call.id = *id;
    by_id_.emplace(*id, *at);
  }
  const json::Object* function = object_in(delta, "function");
  if (function == nullptr) return;
  if (const std::string* name = string_in(*function, "name")) call.name += *name;
  const json::Value* arguments = function->find("arguments");
  if (arguments == nullptr || arguments->is_null()) return;
  if (const std::string* text = arguments->if_string()) {
    calls_[*at].arguments += *text;
  } else {
    call.arguments = *arguments;  // given whole, as a reply's object arguments are
  }
}

std::optional<std::size_t> ChatStreamReader::call_for(const json::Object& delta) {
  std::optional<std::uint64_t> index = u32_in(delta, "index");
  if (!index) {
    const std::string* id = string_in(delta, "id");
    if (id == nullptr && last_call_) return last_call_;
    if (id != nullptr) {
      if (auto known = by_id_.find(*id); known != by_id_.end()) return known->second;
    }
    index = next_index_;
  }
  if (auto known = by_index_.find(*index); known != by_index_.end()) return known->second;
  if (calls_.size() == kMaxToolCallsPerReply) {
    failure_ = "more than " + std::to_string(kMaxToolCallsPerReply) + " tool calls in one reply";
    return std::nullopt;
  }
  by_index_.emplace(*index, calls_.size());
  next_index_ = std::max(next_index_, *index + 1);
  calls_.push_back({.index = *index});
  return calls_.size() - 1;
}

std::expected<OpenAiChatResponse, LlmError> ChatStreamReader::finish(const Service& service) && {
  if (failure_) return std::unexpected(decode_failure(service, *failure_));
  if (reply_.error) return std::unexpected(reported_failure(service, *reply_.error));
  if (!has_choice_) return std::unexpected(decode_failure(service, "the stream held no choice"));
  if (!ended_ && !finished_) return std::unexpected(decode_failure(service, kStreamCutShort));
  if (!calls_.empty()) {
    std::ranges::sort(calls_, {}, &CallInProgress::index);
    std::vector<OpenAiToolCall>& calls = reply_.choice.message.tool_calls.emplace();
    for (CallInProgress& built : calls_) {
      // Text given in pieces wins over arguments given whole.
      if (!built.arguments.empty() || built.call.arguments.is_null()) {
        built.call.arguments = std::move(built.arguments);
      }
      calls.push_back(std::move(built.call));
    }
  }
  return std::move(reply_);
}

}  // namespace quennal::llm
