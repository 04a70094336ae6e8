/*
 * Routes requests: DefaultLlmGateway looks up the adapter filed under a request's provider and
 * traces each call, while the base classes give complete_streamed a fallback that does not stream.
 */
#include "llm-gateway/gateway.h"

#include "llm-gateway/request_trace.h"

namespace quennal::llm {

namespace {

LlmResult deliver_whole(LlmResult result, const TextDeltas& on_text) {
  // on_text is called exactly once with the whole reply text, and not at all for a failure or an
  // empty reply.
  if (result && !result->content.empty()) on_text(result->content);
  return result;
}

}  // namespace

LlmResult LlmProviderAdapter::complete_streamed(LlmRequest request,
                                                const TextDeltas& on_text) const {
  return deliver_whole(complete(std::move(request)), on_text);
}

LlmResult LlmGateway::complete_streamed(LlmRequest request, const TextDeltas& on_text) const {
  return deliver_whole(complete(std::move(request)), on_text);
}

void DefaultLlmGateway::register_adapter(std::unique_ptr<LlmProviderAdapter> adapter) {
  LlmProvider provider = adapter->provider();
  // A second adapter for the same provider replaces the first, which is destroyed with its
  // unique_ptr.
  adapters_.insert_or_assign(provider, std::move(adapter));
}

template <typename Call>
LlmResult DefaultLlmGateway::dispatch(LlmRequest request, Call&& call) const {
  auto found = adapters_.find(request.provider);
  // A missing adapter returns before any RequestTrace is made, so this failure is not traced.
  if (found == adapters_.end()) return std::unexpected(LlmError::no_adapter(request.provider));
  const RequestTrace trace(request);
  // If call throws, as on_text may, trace.finish is not reached and the exception leaves dispatch.
  LlmResult result = call(*found->second, std::move(request));
  trace.finish(result);
  return result;
}

LlmResult DefaultLlmGateway::complete(LlmRequest request) const {
  return dispatch(std::move(request), [](const LlmProviderAdapter& adapter, LlmRequest r) {
    return adapter.complete(std::move(r));
  });
}

LlmResult DefaultLlmGateway::complete_streamed(LlmRequest request,
                                               const TextDeltas& on_text) const {
  return dispatch(std::move(request), [&](const LlmProviderAdapter& adapter, LlmRequest r) {
    return adapter.complete_streamed(std::move(r), on_text);
  });
}

}  // namespace quennal::llm
