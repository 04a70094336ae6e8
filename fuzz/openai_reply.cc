// The OpenAI-compatible adapter's reading of a chat-completion reply body,
// and its mapping into a reply (tool-call arguments included), on any body;
// and the same bytes read as a stream of server-sent chunks.
#include <memory>

#include "fuzz/support.h"
#include "llm-gateway/openai_compatible.h"

namespace {

using namespace quennal::llm;

// Answers every call with the body, read as the HTTP port reads it.
class BodyPort final : public OpenAiCompatiblePort {
 public:
  explicit BodyPort(std::string_view body) : body_(body) {}

  std::expected<OpenAiChatResponse, LlmError> send(quennal::json::Value) const override {
    auto reply = read_chat_response(body_);
    if (!reply) return std::unexpected(LlmError::provider(reply.error().message()));
    return std::move(*reply);
  }

 private:
  std::string_view body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  OpenAiCompatibleAdapter adapter(LlmProvider::kMistral, "mistral-small-latest",
                                  std::make_unique<BodyPort>(body));
  quennal::fuzz::check_reply(adapter.complete(LlmRequest{.provider = LlmProvider::kMistral}), body);

  std::string pieces;
  const TextDeltas on_text = [&](std::string_view text) { pieces += text; };
  ChatStreamReader stream(on_text);
  stream.feed(body);
  auto streamed = std::move(stream).finish(Service{"openai-compatible", "", {}});
  if (streamed) {
    const OpenAiMessage& message = streamed->choice.message;
    quennal::fuzz::check_streamed_text(pieces, message, body);
    quennal::fuzz::check(!message.tool_calls || message.tool_calls->size() <= kMaxToolCallsPerReply,
                         "too many streamed tool calls", body);
  }
  return 0;
}
