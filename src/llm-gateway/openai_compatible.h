// The adapter for OpenAI-compatible chat-completion services: Mistral's API
// and a local Ollama server share one mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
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

// The reply records. Absent or null optional members stay empty; members
// not listed are skipped.
struct OpenAiToolCall {
  std::optional<std::string> id;
  std::string name;
  // As given: JSON text in a string (the usual form), an object, or null.
  json::Value arguments;
};

struct OpenAiMessage {
  std::optional<std::string> content;  // text chunks of a chunk array joined
  std::optional<std::string> refusal;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;  // at most kMaxToolCallsPerReply
};

struct OpenAiChoice {
  OpenAiMessage message;
  std::optional<std::string> finish_reason;
};

struct OpenAiUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};

struct OpenAiChatResponse {
  OpenAiChoice choice;  // the first of the reply's choices
  std::optional<OpenAiUsage> usage;
  // The service's error object, when the body reports one instead of a reply.
  std::optional<json::Value> error;
};

// Strict reading of a reply body. choices must hold at least one choice,
// unless the body holds an error object; every choice is checked, the first
// is kept. A message with more than kMaxToolCallsPerReply tool calls is an
// error, found before the first one too many is read.
std::expected<OpenAiChatResponse, json::Error> read_chat_response(std::string_view body);

// Adds up the server-sent chunks of a streamed reply into the reply they
// make, handing each piece of the first choice's text to on_text as it
// comes. Chunks are read leniently (members of another kind are skipped);
// content is a string or a list of chunks whose text chunks count. Tool
// call deltas name their call by "index" (calls come in index order, one
// per index given); a delta without one names it by its "id" (a new id
// begins a call), and a delta with neither adds to the call before it. An
// unreadable chunk, an error, more calls than kMaxToolCallsPerReply, a
// stream without a choice or one that ends before a finish reason or
// "[DONE]" fail the reply.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(const TextDeltas& on_text);
  ChatStreamReader(const ChatStreamReader&) = delete;
  ChatStreamReader& operator=(const ChatStreamReader&) = delete;

  // kWhole once "[DONE]" came: nothing after it is read.
  BodyProgress feed(std::string_view bytes);
  // Whether any event came.
  bool began() const { return began_; }
  std::expected<OpenAiChatResponse, LlmError> finish(const Service& service) &&;

 private:
  // A tool call as its deltas build it, placed by its index.
  struct CallInProgress {
    std::uint64_t index = 0;
    OpenAiToolCall call;
    std::string arguments;  // the arguments text so far
  };

  void take(std::string_view data);  // one event's data: a chunk, or "[DONE]"
  void take_choice(const json::Object& choice);
  void take_tool_call(const json::Object& delta);
  // Where in calls_ the call a delta adds to is, begun when it is new; none
  // (a failure then) past the bound.
  std::optional<std::size_t> call_for(const json::Object& delta);

  const TextDeltas& on_text_;
  SseReader events_;
  bool began_ = false;
  bool has_choice_ = false;
  bool ended_ = false;     // "[DONE]" came: later events are not read
  bool finished_ = false;  // the first choice's finish reason came
  OpenAiChatResponse reply_;
  std::vector<CallInProgress> calls_;  // in the order they began
  std::map<std::uint64_t, std::size_t> by_index_;
  std::map<std::string, std::size_t, std::less<>> by_id_;
  std::uint64_t next_index_ = 0;          // one past the greatest index so far
  std::optional<std::size_t> last_call_;  // the call the latest delta added to
  std::optional<std::string> failure_;    // why the stream cannot be read
};

// Posts one request body and gives the reply. Shared between threads.
class OpenAiCompatiblePort {
 public:
  virtual ~OpenAiCompatiblePort() = default;
  virtual std::expected<OpenAiChatResponse, LlmError> send(json::Value body) const = 0;
  // send, asking for a streamed reply: on_text takes each piece of the first
  // choice's text as it arrives. By default send, then on_text with the
  // whole text.
  virtual std::expected<OpenAiChatResponse, LlmError> send_streamed(
      json::Value body, const TextDeltas& on_text) const;
};

// Posts to {base_url}/chat/completions, with the key as a bearer token when
// there is a non-empty one. Errors carry the service's label ("Mistral",
// "Ollama"; by default the base URL without its secrets) and never show the
// key or the URL's secrets.
class HttpPort final : public OpenAiCompatiblePort {
 public:
  // Trailing "/" of base_url's path are dropped.
  HttpPort(std::string base_url, std::optional<std::string> api_key, HttpLimits limits = {},
           std::optional<std::string> label = {});

  std::expected<OpenAiChatResponse, LlmError> send(json::Value body) const override;
  // Sets "stream" and reads the server-sent chunks into the reply they add
  // up to. A server that answers with one whole reply instead is read as
  // send reads it.
  std::expected<OpenAiChatResponse, LlmError> send_streamed(
      json::Value body, const TextDeltas& on_text) const override;

 private:
  std::vector<HttpHeader> headers() const;
  std::expected<OpenAiChatResponse, LlmError> read_reply(std::string_view body) const;

  std::string url_;
  std::optional<std::string> api_key_;
  Service service_;
  HttpClient client_;
};

class OpenAiCompatibleAdapter final : public LlmProviderAdapter {
 public:
  static constexpr std::string_view kMistralBaseUrl = "https://api.mistral.ai/v1";
  static constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434/v1";

  OpenAiCompatibleAdapter(LlmProvider provider, std::string default_model,
                          std::unique_ptr<const OpenAiCompatiblePort> port)
      : provider_(provider), default_model_(std::move(default_model)), port_(std::move(port)) {}

  static std::unique_ptr<OpenAiCompatibleAdapter> mistral(std::string api_key,
                                                          std::optional<std::string> model = {});
  static std::unique_ptr<OpenAiCompatibleAdapter> ollama(std::optional<std::string> model = {},
                                                         std::optional<std::string> base_url = {});

  LlmProvider provider() const override { return provider_; }
  LlmResult complete(LlmRequest request) const override;
  LlmResult complete_streamed(LlmRequest request, const TextDeltas& on_text) const override;

 private:
  // The reply to request, its body sent through send(body).
  template <typename Send>
  LlmResult exchange(LlmRequest request, Send&& send) const;

  LlmProvider provider_;
  std::string default_model_;
  std::unique_ptr<const OpenAiCompatiblePort> port_;
};

}  // namespace quennal::llm
