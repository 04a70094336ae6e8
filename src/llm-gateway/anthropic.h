// The adapter for the Anthropic Messages API: request mapping with prompt
// caching of the system text and the tool list, and reply mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/parser.h"
#include "json/value.h"
#include "llm-gateway/gateway.h"
#include "llm-gateway/http.h"
#include "llm-gateway/sse.h"

namespace quennal::llm {

enum class AnthropicRole : std::uint8_t { kUser, kAssistant };

// content is a string, or an array of content blocks (text, tool_use and
// tool_result blocks of the native tool protocol).
struct AnthropicMessage {
  AnthropicRole role = AnthropicRole::kUser;
  json::Value content;

  friend bool operator==(const AnthropicMessage&, const AnthropicMessage&) = default;
};

struct SystemBlock {
  std::string text;
  bool cache = false;

  friend bool operator==(const SystemBlock&, const SystemBlock&) = default;
};

struct ToolParam {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;
  bool cache = false;

  friend bool operator==(const ToolParam&, const ToolParam&) = default;
};

struct AnthropicCreateParams {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<AnthropicMessage> messages;
  std::optional<std::vector<SystemBlock>> system;
  std::optional<std::vector<ToolParam>> tools;
  std::optional<double> temperature;
  std::optional<std::vector<std::string>> stop_sequences;  // not empty when present
  // {"type": "tool", "name": ...} or {"type": "any"}: the model must call a tool.
  std::optional<json::Value> tool_choice;
  bool stream = false;  // ask for server-sent events

  friend bool operator==(const AnthropicCreateParams&, const AnthropicCreateParams&) = default;
};

struct ContentBlock {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<json::Value> input;
  std::optional<std::string> text;
  // Streamed tool input that is not valid JSON, as it came; input is then
  // empty, and the model is told so instead of the tool running.
  std::optional<std::string> unreadable_input;
};

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
};

struct AnthropicRawResponse {
  // The text and tool_use blocks, in order, adjacent text blocks joined into
  // one; blocks of other types are checked and left out. At most
  // kMaxToolCallsPerReply tool_use blocks.
  std::vector<ContentBlock> content;
  std::optional<std::string> stop_reason;
  AnthropicUsage usage;
  // The service's error object, when the body reports one instead of a reply.
  std::optional<json::Value> error;
};

// The request body: sorted keys, cache_control on the system block and the
// flagged tools, temperature, stop_sequences and tool_choice when there are
// some, stream when set, no other keys.
std::string write_create_body(const AnthropicCreateParams& params);
// Strict reading of a reply body; a body holding an error object needs no
// other field. A reply with more than kMaxToolCallsPerReply tool_use blocks
// is an error, found when the first one too many is read.
std::expected<AnthropicRawResponse, json::Error> read_raw_response(std::string_view body);

// Adds up the server-sent events of a streamed reply into the reply they
// make, handing each piece of text to on_text as it comes. Events are read
// leniently (members of another kind are skipped). A tool_use block's input
// is the text of its deltas, or, when none came, the input its start gave
// whole; text that is not JSON marks the block (unreadable_input). Token
// counts that message_delta's usage gives replace message_start's. An
// unreadable event, an error event, a block out of order, more tool_use
// blocks than the bound, a stream without a message or one that ends
// before its stop reason or message_stop fail it.
class MessageStreamReader {
 public:
  explicit MessageStreamReader(const TextDeltas& on_text);
  MessageStreamReader(const MessageStreamReader&) = delete;
  MessageStreamReader& operator=(const MessageStreamReader&) = delete;

  // kWhole once message_stop came: nothing after it is read.
  BodyProgress feed(std::string_view bytes);
  // Whether any event came.
  bool began() const { return began_; }
  std::expected<AnthropicRawResponse, LlmError> finish(const Service& service) &&;

 private:
  void take(std::string_view data);  // one event's data
  void start_block(const json::Object& event);
  void add_delta(const json::Object& event);
  void stop_block(std::size_t index);
  void take_usage(const json::Object& usage);
  // The block an event names by its index, or none (a failure then).
  std::optional<std::size_t> block_index(const json::Object& event);

  const TextDeltas& on_text_;
  SseReader events_;
  bool began_ = false;
  bool started_ = false;   // message_start came
  bool finished_ = false;  // the stop reason came
  bool ended_ = false;     // message_stop came: later events are not read
  AnthropicRawResponse raw_;
  std::vector<ContentBlock> blocks_;  // by index
  std::vector<std::string> inputs_;   // each tool_use block's input text so far
  std::size_t tool_uses_ = 0;
  std::optional<std::string> failure_;  // why the stream cannot be read
};

// Performs one Messages API call. Shared between threads.
class AnthropicPort {
 public:
  virtual ~AnthropicPort() = default;
  virtual std::expected<AnthropicRawResponse, LlmError> create(
      AnthropicCreateParams params) const = 0;
  // create, with params.stream set: on_text takes each piece of text as it
  // arrives. By default create, then on_text with each text block's text.
  virtual std::expected<AnthropicRawResponse, LlmError> create_streamed(
      AnthropicCreateParams params, const TextDeltas& on_text) const;
};

// Posts to {base_url}/v1/messages with the key, when there is one (even
// empty), in "x-api-key" only. Errors carry the service's label
// ("Anthropic" at the default base URL, else the base URL without its
// secrets) and never show the key or the URL's secrets.
class HttpAnthropicPort final : public AnthropicPort {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";

  // Trailing "/" of base_url's path are dropped.
  explicit HttpAnthropicPort(std::optional<std::string> api_key,
                             std::string base_url = std::string(kDefaultBaseUrl),
                             HttpLimits limits = {});

  std::expected<AnthropicRawResponse, LlmError> create(AnthropicCreateParams params) const override;
  // Reads the server-sent events into the reply they add up to. A server
  // that answers with one whole reply instead is read as create reads it.
  std::expected<AnthropicRawResponse, LlmError> create_streamed(
      AnthropicCreateParams params, const TextDeltas& on_text) const override;

 private:
  std::vector<HttpHeader> headers() const;
  std::expected<AnthropicRawResponse, LlmError> read_reply(std::string_view body) const;

  std::optional<std::string> api_key_;
  std::string url_;
  Service service_;
  HttpClient client_;
};

class AnthropicAdapter final : public LlmProviderAdapter {
 public:
  static constexpr std::uint32_t kDefaultMaxTokens = 16000;

  // Answers for provider: anthropic, or the provider of a caller-named
  // endpoint that speaks the Messages API.
  AnthropicAdapter(std::string default_model, std::unique_ptr<const AnthropicPort> port,
                   LlmProvider provider = LlmProvider::kAnthropic)
      : default_model_(std::move(default_model)), port_(std::move(port)), provider_(provider) {}

  // An adapter over HTTPS with the key of ANTHROPIC_API_KEY (which may be
  // empty); "ANTHROPIC_API_KEY is not set" when it is absent or not text.
  static std::expected<std::unique_ptr<AnthropicAdapter>, LlmError> from_env();

  LlmProvider provider() const override { return provider_; }
  LlmResult complete(LlmRequest request) const override;
  LlmResult complete_streamed(LlmRequest request, const TextDeltas& on_text) const override;

 private:
  // The reply to request, its parameters sent through create(params).
  template <typename Create>
  LlmResult exchange(LlmRequest request, Create&& create) const;

  std::string default_model_;
  std::unique_ptr<const AnthropicPort> port_;
  LlmProvider provider_;
};

}  // namespace quennal::llm
