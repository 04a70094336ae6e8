#include "llm-gateway/anthropic.h"

#include <array>

#include "json/record.h"
#include "json/writer.h"
#include "llm-gateway/env.h"

namespace quennal::llm {

namespace {

using json::Error;
using json::FieldSpec;
using json::Parser;

constexpr std::string_view kService = "anthropic";
constexpr std::string_view kApiVersion = "2023-06-01";
constexpr std::string_view kSystemSeparator = "\n\n";

AnthropicCreateParams build_params(LlmRequest request, std::string_view default_model);
LlmResponse map_response(AnthropicRawResponse raw, std::string model, LlmProvider provider);
json::Value ephemeral_cache_control();

}  // namespace

std::expected<std::unique_ptr<AnthropicAdapter>, LlmError> AnthropicAdapter::from_env() {
  auto key = env_text("ANTHROPIC_API_KEY");
  if (!key) return std::unexpected(LlmError::provider("ANTHROPIC_API_KEY is not set"));
  return std::make_unique<AnthropicAdapter>(std::string(kDefaultModel),
                                            std::make_unique<HttpAnthropicPort>(std::move(*key)));
}

LlmResult AnthropicAdapter::complete(LlmRequest request) const {
  LlmProvider provider = request.provider;
  AnthropicCreateParams params = build_params(std::move(request), default_model_);
  std::string model = params.model;
  auto raw = port_->create(std::move(params));
  if (!raw) return std::unexpected(std::move(raw.error()));
  return map_response(std::move(*raw), std::move(model), provider);
}

std::expected<AnthropicRawResponse, LlmError> HttpAnthropicPort::create(
    AnthropicCreateParams params) const {
  std::vector<HttpHeader> headers{{"x-api-key", api_key_},
                                  {"anthropic-version", std::string(kApiVersion)}};
  auto body = post_json(client_, kService, base_url_ + "/v1/messages", std::move(headers),
                        write_create_body(params));
  if (!body) return std::unexpected(std::move(body.error()));
  auto raw = read_raw_response(*body);
  if (!raw) return std::unexpected(decode_failure(kService, raw.error().message()));
  return std::move(*raw);
}

std::string write_create_body(const AnthropicCreateParams& params) {
  json::Object body;
  body.set("model", params.model);
  body.set("max_tokens", params.max_tokens);
  json::Array messages;
  for (const AnthropicMessage& message : params.messages) {
    messages.emplace_back(json::Object{
        {"role", message.role == AnthropicRole::kAssistant ? "assistant" : "user"},
        {"content", message.content}});
  }
  body.set("messages", std::move(messages));
  if (params.system) {
    json::Array blocks;
    for (const SystemBlock& block : *params.system) {
      json::Object written{{"type", "text"}, {"text", block.text}};
      if (block.cache) written.set("cache_control", ephemeral_cache_control());
      blocks.emplace_back(std::move(written));
    }
    body.set("system", std::move(blocks));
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
  return json::to_string(body);
}

namespace {

// Assigns the outcome of a field read to its destination.
template <typename T, typename Dest>
std::expected<void, Error> assign(std::expected<T, Error> result, Dest& dest) {
  if (!result) return std::unexpected(result.error());
  dest = std::move(*result);
  return {};
}

std::expected<std::optional<std::string>, Error> read_optional_string(Parser& parser) {
  return json::read_optional(parser, json::read_string);
}

std::expected<ContentBlock, Error> read_content_block(Parser& parser) {
  static constexpr std::array<FieldSpec, 5> kFields{
      {{"type", true}, {"id", false}, {"name", false}, {"input", false}, {"text", false}}};
  ContentBlock block;
  auto ok = json::read_record(parser, "ContentBlock", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return assign(json::read_string(parser), block.type);
      case 1: return assign(read_optional_string(parser), block.id);
      case 2: return assign(read_optional_string(parser), block.name);
      case 3: return assign(json::read_optional_value(parser), block.input);
      default: return assign(read_optional_string(parser), block.text);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return block;
}

std::expected<AnthropicUsage, Error> read_usage(Parser& parser) {
  static constexpr std::array<FieldSpec, 4> kFields{{{"input_tokens", true},
                                                     {"output_tokens", true},
                                                     {"cache_read_input_tokens", false},
                                                     {"cache_creation_input_tokens", false}}};
  AnthropicUsage usage;
  auto read_optional_u32 = [&] { return json::read_optional(parser, json::read_u32); };
  auto ok = json::read_record(parser, "AnthropicUsage", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return assign(json::read_u32(parser), usage.input_tokens);
      case 1: return assign(json::read_u32(parser), usage.output_tokens);
      case 2: return assign(read_optional_u32(), usage.cache_read_input_tokens);
      default: return assign(read_optional_u32(), usage.cache_creation_input_tokens);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return usage;
}

}  // namespace

std::expected<AnthropicRawResponse, Error> read_raw_response(std::string_view body) {
  static constexpr std::array<FieldSpec, 3> kFields{
      {{"content", true}, {"stop_reason", false}, {"usage", true}}};
  Parser parser(body);
  AnthropicRawResponse raw;
  auto ok = json::read_record(parser, "AnthropicRawResponse", kFields, [&](std::size_t field) {
    switch (field) {
      case 0: return assign(json::read_list(parser, read_content_block), raw.content);
      case 1: return assign(read_optional_string(parser), raw.stop_reason);
      default: return assign(read_usage(parser), raw.usage);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  if (auto end = parser.finish(); !end) return std::unexpected(end.error());
  return raw;
}

namespace {

std::string join_system_text(const LlmRequest& request) {
  std::string text;
  auto add = [&](std::string_view part) {
    if (!text.empty()) text += kSystemSeparator;
    text += part;
  };
  if (request.system && !request.system->empty()) add(*request.system);
  for (const LlmMessage& message : request.messages) {
    if (message.role == "system") add(message.content);
  }
  return text;
}

json::Value input_schema_for(json::Value parameters) {
  json::Object schema{{"type", "object"}};
  if (json::Object* entries = parameters.if_object()) {
    for (auto& [key, value] : *entries) schema.set(key, std::move(value));
  }
  return schema;
}

AnthropicCreateParams build_params(LlmRequest request, std::string_view default_model) {
  AnthropicCreateParams params;
  std::string system_text = join_system_text(request);
  if (!system_text.empty()) params.system = std::vector<SystemBlock>{{std::move(system_text), true}};
  for (LlmMessage& message : request.messages) {
    if (message.role == "system") continue;
    AnthropicRole role =
        message.role == "assistant" ? AnthropicRole::kAssistant : AnthropicRole::kUser;
    params.messages.push_back({role, std::move(message.content)});
  }
  if (request.tools && !request.tools->empty()) {
    std::vector<ToolParam>& tools = params.tools.emplace();
    for (LlmToolDef& tool : *request.tools) {
      tools.push_back({std::move(tool.name), std::move(tool.description),
                       input_schema_for(std::move(tool.parameters)), false});
    }
    tools.back().cache = true;
  }
  params.model = request.model.starts_with("claude-") ? std::move(request.model)
                                                      : std::string(default_model);
  params.max_tokens = request.max_tokens.value_or(AnthropicAdapter::kDefaultMaxTokens);
  return params;
}

LlmResponse map_response(AnthropicRawResponse raw, std::string model, LlmProvider provider) {
  LlmResponse response;
  std::vector<LlmToolCall> calls;
  for (ContentBlock& block : raw.content) {
    if (block.type == "text" && block.text) {
      response.content += *block.text;
    } else if (block.type == "tool_use") {
      calls.push_back({std::move(block.id).value_or(""), std::move(block.name).value_or(""),
                       std::move(block.input).value_or(json::Object{})});
    }
  }
  if (!calls.empty()) response.tool_calls = std::move(calls);
  response.stop_reason = std::move(raw.stop_reason);
  response.input_tokens = raw.usage.input_tokens;
  response.output_tokens = raw.usage.output_tokens;
  response.cache_read_input_tokens = raw.usage.cache_read_input_tokens.value_or(0);
  response.cache_creation_input_tokens = raw.usage.cache_creation_input_tokens.value_or(0);
  response.model = std::move(model);
  response.provider = provider;
  return response;
}

json::Value ephemeral_cache_control() { return json::Object{{"type", "ephemeral"}}; }

}  // namespace

}  // namespace quennal::llm
