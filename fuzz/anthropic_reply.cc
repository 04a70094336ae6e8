// The Anthropic adapter's reading of a Messages API reply body, and its
// mapping into a reply, on any body.
#include <memory>

#include "fuzz/support.h"
#include "llm-gateway/anthropic.h"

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
  return 0;
}
