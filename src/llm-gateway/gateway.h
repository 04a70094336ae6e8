// Routing of chat requests to the adapter of their provider.
//
// Every call is synchronous: it finishes on the calling thread and returns
// the reply or the failure.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "llm-gateway/error.h"
#include "llm-gateway/messages.h"

namespace quennal::llm {

using LlmResult = std::expected<LlmResponse, LlmError>;

// Takes each piece of a reply's text as it arrives. An exception it throws
// ends the request and leaves complete_streamed.
using TextDeltas = std::function<void(std::string_view text)>;

// Speaks to one provider. Shared between threads: implementations guard any
// state of their own.
class LlmProviderAdapter {
 public:
  virtual ~LlmProviderAdapter() = default;
  // The provider served; the same on every call.
  virtual LlmProvider provider() const = 0;
  virtual LlmResult complete(LlmRequest request) const = 0;
  // complete, with the reply streamed: on_text takes each piece of its text
  // as it arrives, and the result is the reply complete would give. By
  // default complete, then on_text with the whole text.
  virtual LlmResult complete_streamed(LlmRequest request, const TextDeltas& on_text) const;
};

// What callers hold, through a std::shared_ptr<const LlmGateway>.
class LlmGateway {
 public:
  virtual ~LlmGateway() = default;
  virtual LlmResult complete(LlmRequest request) const = 0;
  // As LlmProviderAdapter::complete_streamed.
  virtual LlmResult complete_streamed(LlmRequest request, const TextDeltas& on_text) const;
};

// A table from provider to its adapter, filled before the gateway is shared
// and only read afterwards.
class DefaultLlmGateway final : public LlmGateway {
 public:
  DefaultLlmGateway() = default;

  // Files the adapter under its provider(), replacing (and destroying) any
  // adapter already filed there. Not synchronised.
  void register_adapter(std::unique_ptr<LlmProviderAdapter> adapter);

  // Hands the request unchanged to its provider's adapter; without one, the
  // NoAdapter error.
  LlmResult complete(LlmRequest request) const override;
  LlmResult complete_streamed(LlmRequest request, const TextDeltas& on_text) const override;

 private:
  // The adapter's answer through call(adapter, request), traced.
  template <typename Call>
  LlmResult dispatch(LlmRequest request, Call&& call) const;

  std::unordered_map<LlmProvider, std::unique_ptr<LlmProviderAdapter>> adapters_;
};

}  // namespace quennal::llm
