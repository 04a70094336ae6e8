#include "llm-gateway/gateway.h"

namespace quennal::llm {

void DefaultLlmGateway::register_adapter(std::unique_ptr<LlmProviderAdapter> adapter) {
  LlmProvider provider = adapter->provider();
  adapters_.insert_or_assign(provider, std::move(adapter));
}

LlmResult DefaultLlmGateway::complete(LlmRequest request) const {
  auto found = adapters_.find(request.provider);
  if (found == adapters_.end()) return std::unexpected(LlmError::no_adapter(request.provider));
  return found->second->complete(std::move(request));
}

}  // namespace quennal::llm
