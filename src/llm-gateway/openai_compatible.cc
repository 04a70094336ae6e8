#include "llm-gateway/openai_compatible.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "json/parser.h"
#include "json/writer.h"

namespace quennal::llm {

namespace {

constexpr std::string_view kService = "openai-compatible";

// Request models that name no model of this service.
constexpr std::array<std::string_view, 3> kForeignModels = {"mock", "mock-model", "react-agent"};

// The reply records; absent or null optional members stay empty.
struct RawToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

struct RawMessage {
  std::optional<std::string> content;
  std::optional<std::vector<RawToolCall>> tool_calls;
};

struct RawChoice {
  RawMessage message;
  std::optional<std::string> finish_reason;
};

struct RawUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};

struct OpenAiChatResponse {
  std::vector<RawChoice> choices;
  std::optional<RawUsage> usage;
};

std::string model_for(const std::string& model, std::string_view default_model);
json::Value build_body(LlmRequest request, const std::string& model);
OpenAiChatResponse read_chat_response(const json::Value& reply);
LlmResponse map_response(OpenAiChatResponse reply, std::string model, LlmProvider provider);

}  // namespace

std::unique_ptr<OpenAiCompatibleAdapter> OpenAiCompatibleAdapter::mistral(
    std::string api_key, std::optional<std::string> model) {
  return std::make_unique<OpenAiCompatibleAdapter>(
      LlmProvider::kMistral, std::move(model).value_or(std::string(kMistralDefaultModel)),
      std::make_unique<HttpPort>(std::string(kMistralBaseUrl), std::move(api_key)));
}

std::unique_ptr<OpenAiCompatibleAdapter> OpenAiCompatibleAdapter::ollama(
    std::optional<std::string> model, std::optional<std::string> base_url) {
  return std::make_unique<OpenAiCompatibleAdapter>(
      LlmProvider::kOllama, std::move(model).value_or(std::string(kOllamaDefaultModel)),
      std::make_unique<HttpPort>(std::move(base_url).value_or(std::string(kOllamaBaseUrl)),
                                 std::nullopt));
}

LlmResult OpenAiCompatibleAdapter::complete(LlmRequest request) const {
  if (request.temperature && !std::isfinite(*request.temperature)) {
    return std::unexpected(LlmError::provider("temperature is not a finite number"));
  }
  LlmProvider provider = request.provider;
  std::string model = model_for(request.model, default_model_);
  auto reply = port_->send(build_body(std::move(request), model));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return map_response(read_chat_response(*reply), std::move(model), provider);
}

HttpPort::HttpPort(std::string base_url, std::optional<std::string> api_key,
                   HttpTimeouts timeouts)
    : url_(std::move(base_url)), api_key_(std::move(api_key)), client_(timeouts) {
  while (url_.ends_with('/')) url_.pop_back();
  url_ += "/chat/completions";
}

std::expected<json::Value, LlmError> HttpPort::send(json::Value body) const {
  std::vector<HttpHeader> headers;
  if (api_key_ && !api_key_->empty()) headers.push_back({"authorization", "Bearer " + *api_key_});
  auto text = post_json(client_, kService, url_, std::move(headers), json::to_string(body));
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(decode_failure(kService, value.error().message()));
  return std::move(*value);
}

namespace {

std::string model_for(const std::string& model, std::string_view default_model) {
  auto named = [&](std::string_view foreign_model) { return model == foreign_model; };
  bool foreign = model.empty() || model.starts_with("claude-") ||
                 std::ranges::any_of(kForeignModels, named);
  return std::string(foreign ? default_model : model);
}

json::Value build_body(LlmRequest request, const std::string& model) {
  json::Object body;
  json::Array messages;
  if (request.system && !request.system->empty()) {
    messages.emplace_back(json::Object{{"role", "system"}, {"content", std::move(*request.system)}});
  }
  for (LlmMessage& message : request.messages) {
    messages.emplace_back(
        json::Object{{"role", std::move(message.role)}, {"content", std::move(message.content)}});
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
  if (request.max_tokens) body.set("max_tokens", *request.max_tokens);
  return body;
}

// Record reading from a JSON value: each reader gives nullopt when the value
// does not fit its record.

std::optional<std::string> string_of(const json::Value& value) {
  if (const std::string* text = value.if_string()) return *text;
  return std::nullopt;
}

std::optional<std::uint32_t> u32_of(const json::Value& value) {
  auto number = value.as_u64();
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

template <typename Read>
auto list_of(const json::Value& value, Read read)
    -> std::optional<std::vector<typename decltype(read(value))::value_type>> {
  const json::Array* array = value.if_array();
  if (array == nullptr) return std::nullopt;
  std::vector<typename decltype(read(value))::value_type> list;
  for (const json::Value& element : *array) {
    auto item = read(element);
    if (!item) return std::nullopt;
    list.push_back(std::move(*item));
  }
  return list;
}

// An optional member: absent or null leaves out empty. False when the member
// is there but does not fit.
template <typename Read, typename T>
bool read_optional_member(const json::Object& object, std::string_view key, Read read,
                          std::optional<T>& out) {
  const json::Value* member = object.find(key);
  if (member == nullptr || member->is_null()) return true;
  out = read(*member);
  return out.has_value();
}

// A required member; nullopt when it is absent, null or does not fit.
template <typename Read>
auto required_member(const json::Object& object, std::string_view key, Read read)
    -> decltype(read(std::declval<const json::Value&>())) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return std::nullopt;
  return read(*member);
}

std::optional<RawToolCall> tool_call_of(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  std::optional<std::string> type;
  if (!read_optional_member(*object, "type", string_of, type)) return std::nullopt;
  auto id = required_member(*object, "id", string_of);
  const json::Value* function_value = object->find("function");
  const json::Object* function = function_value ? function_value->if_object() : nullptr;
  if (!id || function == nullptr) return std::nullopt;
  auto name = required_member(*function, "name", string_of);
  std::optional<std::string> arguments;
  if (!name || !read_optional_member(*function, "arguments", string_of, arguments)) {
    return std::nullopt;
  }
  return RawToolCall{std::move(*id), std::move(*name), std::move(arguments).value_or("")};
}

std::optional<RawChoice> choice_of(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const json::Value* message_value = object->find("message");
  const json::Object* message = message_value ? message_value->if_object() : nullptr;
  if (message == nullptr) return std::nullopt;
  RawChoice choice;
  auto tool_calls_of = [](const json::Value& v) { return list_of(v, tool_call_of); };
  if (!read_optional_member(*message, "content", string_of, choice.message.content) ||
      !read_optional_member(*message, "tool_calls", tool_calls_of, choice.message.tool_calls) ||
      !read_optional_member(*object, "finish_reason", string_of, choice.finish_reason)) {
    return std::nullopt;
  }
  return choice;
}

std::optional<RawUsage> usage_of(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  RawUsage usage;
  if (!read_optional_member(*object, "prompt_tokens", u32_of, usage.prompt_tokens) ||
      !read_optional_member(*object, "completion_tokens", u32_of, usage.completion_tokens)) {
    return std::nullopt;
  }
  return usage;
}

std::optional<OpenAiChatResponse> chat_response_of(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  OpenAiChatResponse response;
  std::optional<std::vector<RawChoice>> choices;
  auto choices_of = [](const json::Value& v) { return list_of(v, choice_of); };
  if (!read_optional_member(*object, "choices", choices_of, choices) ||
      !read_optional_member(*object, "usage", usage_of, response.usage)) {
    return std::nullopt;
  }
  response.choices = std::move(choices).value_or(std::vector<RawChoice>{});
  return response;
}

// A reply of another shape reads as the empty reply.
OpenAiChatResponse read_chat_response(const json::Value& reply) {
  return chat_response_of(reply).value_or(OpenAiChatResponse{});
}

json::Value arguments_of(std::string_view text) {
  if (text.empty()) return json::Object{};
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Object{};
}

LlmResponse map_response(OpenAiChatResponse reply, std::string model, LlmProvider provider) {
  LlmResponse response;
  if (!reply.choices.empty()) {
    RawChoice& first = reply.choices.front();
    response.content = std::move(first.message.content).value_or("");
    if (first.message.tool_calls && !first.message.tool_calls->empty()) {
      std::vector<LlmToolCall>& calls = response.tool_calls.emplace();
      for (RawToolCall& call : *first.message.tool_calls) {
        calls.push_back({std::move(call.id), std::move(call.name), arguments_of(call.arguments)});
      }
    }
    response.stop_reason = std::move(first.finish_reason);
  }
  if (reply.usage) {
    response.input_tokens = reply.usage->prompt_tokens.value_or(0);
    response.output_tokens = reply.usage->completion_tokens.value_or(0);
  }
  response.model = std::move(model);
  response.provider = provider;
  return response;
}

}  // namespace

}  // namespace quennal::llm
