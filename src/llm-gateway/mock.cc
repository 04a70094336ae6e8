/*
 * Hands out scripted replies through a shared atomic cursor.
 */
#include "llm-gateway/mock.h"

#include <algorithm>

namespace quennal::llm {

LlmResult MockAdapter::complete(LlmRequest) const {
  if (responses_.empty())
    return std::unexpected(LlmError::provider("mock adapter has no responses"));
  std::size_t position = cursor_.fetch_add(1, std::memory_order_relaxed);
  // Positions past the end clamp to the last reply.
  return responses_[std::min(position, responses_.size() - 1)];
}

}  // namespace quennal::llm
