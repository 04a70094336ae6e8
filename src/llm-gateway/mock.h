// A scripted adapter: replies in script order, then repeats the last reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "llm-gateway/gateway.h"

namespace quennal::llm {

class MockAdapter final : public LlmProviderAdapter {
 public:
  MockAdapter(LlmProvider provider, std::vector<LlmResponse> responses)
      : responses_(std::move(responses)), provider_(provider) {}

  LlmProvider provider() const override { return provider_; }

  // A copy of the next scripted reply, whatever the request; an empty script
  // fails with "mock adapter has no responses".
  LlmResult complete(LlmRequest request) const override;

 private:
  std::vector<LlmResponse> responses_;
  mutable std::atomic<std::size_t> cursor_{0};  // each call takes a distinct position
  LlmProvider provider_;
};

}  // namespace quennal::llm
