// Log records of provider requests: service, model, status, duration and
// token counts at DEBUG, a failure at WARNING. The texts of a request and its
// reply go only to the bodies area, which records nothing unless asked; keys
// never reach a record (adapters add them to the wire request).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "llm-gateway/gateway.h"

namespace quennal::llm {

// Spans one request through the gateway.
class RequestTrace {
 public:
  // Records the request's texts when bodies are recorded.
  explicit RequestTrace(const LlmRequest& request);

  // Records the outcome, and the reply's texts when bodies are recorded.
  void finish(const LlmResult& result) const;

 private:
  LlmProvider provider_;
  std::string model_;
  std::optional<std::chrono::steady_clock::time_point> started_;  // only when recording
};

}  // namespace quennal::llm
