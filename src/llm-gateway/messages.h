// The provider-neutral vocabulary of chat requests and replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/parser.h"
#include "json/value.h"

namespace quennal::llm {

enum class LlmProvider : std::uint8_t { kOpenai, kAnthropic, kMistral, kOllama, kMock };

// The JSON names, in declared order; an enumerator's value indexes the table.
inline constexpr std::string_view kProviderNames[] = {"openai", "anthropic", "mistral", "ollama",
                                                      "mock"};

// "anthropic": the JSON name.
std::string_view name_of(LlmProvider provider);
// "Anthropic": the name shown inside error messages.
std::string_view display_name_of(LlmProvider provider);
// Exactly one of the five JSON names; any other string is an error naming it
// and the accepted names.
std::expected<LlmProvider, json::Error> read_provider(json::Parser& parser);
std::optional<LlmProvider> provider_named(std::string_view name);

// A tool the model may call; parameters is the JSON Schema of its arguments.
struct LlmToolDef {
  std::string name;
  std::optional<std::string> description;
  json::Value parameters;

  friend bool operator==(const LlmToolDef&, const LlmToolDef&) = default;
};

// The most tool calls read from one reply; a reply with more is a decode
// failure, so that a hostile reply cannot make a run call tools without end.
inline constexpr std::size_t kMaxToolCallsPerReply = 128;
// The reply reader's error when one more call would pass that bound: "more
// than 128 tool calls in one reply".
json::Error too_many_tool_calls(const json::Parser& parser);

// A tool call the model asks for. Adapters make an id when the provider gave
// none; arguments is, as a rule, an object.
struct LlmToolCall {
  std::string id;
  std::string name;
  json::Value arguments = json::Object{};
  // Set when the model's arguments text was not valid JSON: why, with the
  // text cut short. arguments is then an empty object the tool must not get.
  std::optional<std::string> arguments_error;

  friend bool operator==(const LlmToolCall&, const LlmToolCall&) = default;
};

// One turn of a conversation. Roles in use: "user", "assistant", "system",
// and "tool" for the native tool protocol: an assistant turn then carries the
// tool calls it made, and each "tool" turn holds one call's result, tied to
// the call by tool_call_id.
struct LlmMessage {
  std::string role;
  std::string content;
  std::vector<LlmToolCall> tool_calls;  // an assistant turn's calls, in order
  std::string tool_call_id;             // the call a "tool" turn answers

  friend bool operator==(const LlmMessage&, const LlmMessage&) = default;
};

struct LlmRequest {
  LlmProvider provider = LlmProvider::kMock;  // picks the adapter
  std::string model;                          // adapters may put their default in its place
  std::vector<LlmMessage> messages;           // oldest first
  std::optional<std::string> system;
  std::optional<std::vector<LlmToolDef>> tools;  // absent when there is nothing to advertise
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::vector<std::string>> stop_sequences;
  // When set, the answer is to be one JSON value of this JSON Schema, asked
  // for in the service's own way (see structured.h): OpenAI-compatible
  // services get "response_format" {"type": "json_schema", "json_schema":
  // {"name": "answer", "schema": ..., "strict": true where its rules hold}};
  // Anthropic an answer tool with this input schema that tool_choice makes
  // the model use (type "any" when other tools are offered, so that it may
  // still call them), a call of which the adapter returns as the reply's
  // content (JSON text), never as a tool call.
  std::optional<json::Value> response_schema;

  friend bool operator==(const LlmRequest&, const LlmRequest&) = default;
};

struct LlmResponse {
  std::string content;                                 // empty when the model only called tools
  std::string model;                                   // the model the adapter asked for
  std::optional<std::vector<LlmToolCall>> tool_calls;  // absent when no tool was called
  std::optional<std::string> stop_reason;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_input_tokens;  // filled by the Anthropic adapter only
  std::optional<std::uint32_t> cache_creation_input_tokens;
  LlmProvider provider = LlmProvider::kMock;

  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// Sets call's arguments from the JSON text the model wrote: the value it
// holds, whatever its type, or an empty object for empty text. Text that is
// not valid JSON leaves an empty object and sets arguments_error to the JSON
// reader's error.
void read_arguments_text(LlmToolCall& call, std::string_view text);

// Stop reasons of a reply cut short by the token limit ("max_tokens" for
// Anthropic, "length" for OpenAI-compatible services).
bool stopped_at_token_limit(const LlmResponse& response);

// An object schema for tool parameters: {"type":"object"} with every entry of
// parameters when it is an object; parameters of any other kind are dropped.
json::Value object_schema(json::Value parameters);

// A fresh tool-call id for a provider that gave none: nine letters and digits,
// the form every service accepts.
std::string make_tool_call_id();

}  // namespace quennal::llm
