// The stream readers of both adapters on any bytes, fed as the HTTP client
// feeds them: in pieces of any size, no more once a reader has the whole
// reply. The first byte picks the protocol (its low bit) and the piece sizes;
// the rest is the stream. What the adapter makes of it must not depend on
// the pieces, and must keep what callers rely on (see check_reply).
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"

namespace {

using namespace quennal::llm;

// Feeds stream to reader whole, or in pieces of 1 to 64 bytes drawn from
// seed, stopping as the HTTP client stops once the reader has the reply.
template <typename Reader>
void feed(Reader& reader, std::string_view stream, unsigned seed) {
  if (seed == 0) {
    reader.feed(stream);
    return;
  }
  std::uint32_t state = seed * 2654435761u;
  while (!stream.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t size = std::min<std::size_t>(stream.size(), state % 64 + 1);
    if (reader.feed(stream.substr(0, size)) == BodyProgress::kWhole) return;
    stream.remove_prefix(size);
  }
}

// What a Reader makes of the stream fed in the pieces seed draws; pieces
// gets the text it handed to on_text.
template <typename Reader>
auto read_stream(std::string_view stream, unsigned seed, std::string_view service,
                 const TextDeltas& on_text, std::string& pieces) {
  const TextDeltas gather = [&](std::string_view text) {
    pieces += text;
    on_text(text);
  };
  Reader reader(gather);
  feed(reader, stream, seed);
  return std::move(reader).finish(Service{service, "", {}});
}

// Reads every streamed reply from the stream, in the pieces seed draws.
class StreamAnthropicPort final : public AnthropicPort {
 public:
  StreamAnthropicPort(std::string_view stream, unsigned seed) : stream_(stream), seed_(seed) {}

  std::expected<AnthropicRawResponse, LlmError> create(AnthropicCreateParams) const override {
    return std::unexpected(LlmError::provider("not streamed"));
  }
  std::expected<AnthropicRawResponse, LlmError> create_streamed(
      AnthropicCreateParams, const TextDeltas& on_text) const override {
    std::string pieces;
    auto raw = read_stream<MessageStreamReader>(stream_, seed_, "anthropic", on_text, pieces);
    if (raw) {
      std::string text;
      for (const ContentBlock& block : raw->content) {
        if (block.type == "text") text += block.text.value_or("");
      }
      quennal::fuzz::check(pieces == text, "pieces are not the text", stream_);
    }
    return raw;
  }

 private:
  std::string_view stream_;
  unsigned seed_;
};

class StreamOpenAiPort final : public OpenAiCompatiblePort {
 public:
  StreamOpenAiPort(std::string_view stream, unsigned seed) : stream_(stream), seed_(seed) {}

  std::expected<OpenAiChatResponse, LlmError> send(quennal::json::Value) const override {
    return std::unexpected(LlmError::provider("not streamed"));
  }
  std::expected<OpenAiChatResponse, LlmError> send_streamed(
      quennal::json::Value, const TextDeltas& on_text) const override {
    std::string pieces;
    auto reply =
        read_stream<ChatStreamReader>(stream_, seed_, "openai-compatible", on_text, pieces);
    if (reply) {
      quennal::fuzz::check_streamed_text(pieces, reply->choice.message, stream_);
    }
    return reply;
  }

 private:
  std::string_view stream_;
  unsigned seed_;
};

std::unique_ptr<LlmProviderAdapter> adapter(bool anthropic, std::string_view stream,
                                            unsigned seed) {
  if (anthropic) {
    return std::make_unique<AnthropicAdapter>("claude-haiku-4-5",
                                              std::make_unique<StreamAnthropicPort>(stream, seed));
  }
  return std::make_unique<OpenAiCompatibleAdapter>(
      LlmProvider::kMistral, "mistral-small-latest",
      std::make_unique<StreamOpenAiPort>(stream, seed));
}

// The reply with the ids an adapter made up for calls that had none left
// out: they differ from one reading to the next.
LlmResult without_made_ids(LlmResult result, std::string_view stream) {
  if (!result || !result->tool_calls) return result;
  for (LlmToolCall& call : *result->tool_calls) {
    if (stream.find(call.id) == std::string_view::npos) call.id.clear();
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool anthropic = (data[0] & 1) == 0;
  const unsigned seed = data[0] >> 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const LlmRequest request{.provider = anthropic ? LlmProvider::kAnthropic : LlmProvider::kMistral};

  LlmResult whole = adapter(anthropic, stream, 0)->complete_streamed(request, [](auto) {});
  quennal::fuzz::check_reply(whole, stream);
  LlmResult in_pieces = adapter(anthropic, stream, seed)->complete_streamed(request, [](auto) {});
  quennal::fuzz::check(without_made_ids(whole, stream) == without_made_ids(in_pieces, stream),
                       "the reply depends on how the stream was cut", stream);
  return 0;
}
