// The Anthropic adapter's reading of a Messages API reply body, and its
// mapping into a reply (also as the answer to a request for a structured
// answer, whose answer tool never comes back as a tool call), on any body;
// and the same bytes read as a stream of server-sent events.
#include <memory>

#include "fuzz/support.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/structured.h"

namespace {

using namespace quennal::llm;

// Answers every call with the body, read as the HTTP port reads it.
class BodyPort final : public AnthropicPort {
 public:
  explicit BodyPort(std::string_view body) : body_(body) {}

  std::expected<AnthropicRawResponse, LlmError> create(AnthropicCreateParams) const override {
    auto raw = read_raw_response(body_);
    if (!raw) return std::unexpected(LlmError::provider(raw.error().message()));
    return std::move(*raw);
  }

 private:
  std::string_view body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  AnthropicAdapter adapter("claude-haiku-4-5", std::make_unique<BodyPort>(body));
  quennal::fuzz::check_reply(adapter.complete(LlmRequest{.provider = LlmProvider::kAnthropic}),
                             body);
  LlmResult structured =
      adapter.complete(LlmRequest{.provider = LlmProvider::kAnthropic,
                                  .response_schema = quennal::json::Object{{"type", "array"}}});
  quennal::fuzz::check_reply(structured, body);
  if (structured && structured->tool_calls) {
    for (const LlmToolCall& call : *structured->tool_calls) {
      quennal::fuzz::check(call.name != kAnswerName, "the answer tool came back as a call", body);
    }
  }

  std::string pieces;
  const TextDeltas on_text = [&](std::string_view text) { pieces += text; };
  MessageStreamReader stream(on_text);
  stream.feed(body);
  auto streamed = std::move(stream).finish(Service{"anthropic", "", {}});
  if (streamed) {
    std::string text;
    std::size_t tool_uses = 0;
    for (const ContentBlock& block : streamed->content) {
      if (block.type == "text") text += block.text.value_or("");
      tool_uses += block.type == "tool_use" ? 1 : 0;
    }
    quennal::fuzz::check(pieces == text, "pieces are not the text", body);
    quennal::fuzz::check(tool_uses <= kMaxToolCallsPerReply, "too many streamed tool calls", body);
  }
  return 0;
}
