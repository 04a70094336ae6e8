// Routing of chat requests to the adapter of their provider.
//
// Every call is synchronous: it finishes on the calling thread and returns
// the reply or the failure.
#pragma once

#include <expected>
#include <memory>
#include <unordered_map>

#include "llm-gateway/error.h"
#include "llm-gateway/messages.h"

namespace quennal::llm {

using LlmResult = std::expected<LlmResponse, LlmError>;

// Speaks to one provider. Shared between threads: implementations guard any
// state of their own.
class LlmProviderAdapter {
 public:
  virtual ~LlmProviderAdapter() = default;
  // The provider served; the same on every call.
  virtual LlmProvider provider() const = 0;
  virtual LlmResult complete(LlmRequest request) const = 0;
};

// What callers hold, through a std::shared_ptr<const LlmGateway>.
class LlmGateway {
 public:
  virtual ~LlmGateway() = default;
  virtual LlmResult complete(LlmRequest request) const = 0;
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

 private:
  std::unordered_map<LlmProvider, std::unique_ptr<LlmProviderAdapter>> adapters_;
};

}  // namespace quennal::llm
