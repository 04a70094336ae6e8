#include "llm-gateway/gateway.h"

#include "llm-gateway/request_trace.h"

namespace quennal::llm {

void DefaultLlmGateway::register_adapter(std::unique_ptr<LlmProviderAdapter> adapter) {
  LlmProvider provider = adapter->provider();
  adapters_.insert_or_assign(provider, std::move(adapter));
}

LlmResult DefaultLlmGateway::complete(LlmRequest request) const {
  auto found = adapters_.find(request.provider);
  if (found == adapters_.end()) return std::unexpected(LlmError::no_adapter(request.provider));
  const RequestTrace trace(request);
  LlmResult result = found->second->complete(std::move(request));
  trace.finish(result);
  return result;
}

}  // namespace quennal::llm
