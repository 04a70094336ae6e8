/*
 * Checks which log records a single gateway request leaves behind under various per-area log
 * thresholds, as seen through a LogCapture. The ask helper builds a DefaultLlmGateway with one
 * MockAdapter, scripted with one reply or none, and sends one request through it. The expected
 * records show a summary in the llm area, at debug on success and at warning on failure. When the
 * llm-bodies area is enabled, they also show the request body before the summary and the reply
 * body after it.
 */
#include "llm-gateway/request_trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "llm-gateway/mock.h"

namespace quennal::llm {
namespace {

using log::Area;
using log::Level;
using Records = std::vector<std::string>;

// One request through a gateway whose mock replies once, or fails when the
// script is empty.
void ask(bool replies) {
  // An empty script makes the mock fail with "mock adapter has no responses", which is the failure
  // the warning case expects.
  std::vector<LlmResponse> script;
  if (replies) {
    // The token counts 12 and 3 and the model name are echoed in the expected records. The reply
    // body record carries scripted-model, while the request records carry asked-model.
    LlmResponse response;
    response.content = "the reply";
    response.model = "scripted-model";
    response.input_tokens = 12;
    response.output_tokens = 3;
    script.push_back(response);
  }
  DefaultLlmGateway gateway;
  gateway.register_adapter(std::make_unique<MockAdapter>(LlmProvider::kMock, std::move(script)));
  LlmRequest request;
  request.model = "asked-model";
  request.system = "the system prompt";
  request.messages = {{"user", "the question"}};
  (void)gateway.complete(std::move(request));
}

// The cases show that a warning threshold on llm hides successful requests. They also show that
// the bodies area alone yields only the two body records, with no summary. The body JSON holds
// only messages and system, with keys in sorted order.
TEST(RequestTrace, RecordsRequestsAndOnlyTheBodiesAskedFor) {
  struct Case {
    std::string name;
    std::map<Area, Level> thresholds;
    bool replies;
    Records expected;
  };
  const Case cases[] = {
      {"nothing recorded", {{Area::kRuntime, Level::kDebug}}, true, {}},
      {"a request at debug, without its texts",
       {{Area::kLlm, Level::kDebug}},
       true,
       {"1 DEBUG request to mock model 'asked-model' ok in <ms>, 12 tokens in, 3 out | "
        "service=mock model=asked-model status=ok duration_ms=<ms> input_tokens=12 "
        "output_tokens=3"}},
      {"successes are not warnings", {{Area::kLlm, Level::kWarning}}, true, {}},
      {"a failure at warning",
       {{Area::kLlm, Level::kWarning}},
       false,
       {"1 WARNING request to mock model 'asked-model' failed after <ms>: provider error: mock "
        "adapter has no responses | service=mock model=asked-model status=error duration_ms=<ms> "
        "error=provider error: mock adapter has no responses"}},
      {"bodies when asked for",
       {{Area::kLlm, Level::kDebug}, {Area::kLlmBodies, Level::kDebug}},
       true,
       {"2 DEBUG request to mock | service=mock model=asked-model body="
        R"({"messages":[{"content":"the question","role":"user"}],"system":"the system prompt"})",
        "1 DEBUG request to mock model 'asked-model' ok in <ms>, 12 tokens in, 3 out | "
        "service=mock model=asked-model status=ok duration_ms=<ms> input_tokens=12 "
        "output_tokens=3",
        R"(2 DEBUG reply from mock | service=mock model=scripted-model body={"content":"the reply"})"}},
      {"bodies alone",
       {{Area::kLlmBodies, Level::kDebug}},
       true,
       {"2 DEBUG request to mock | service=mock model=asked-model body="
        R"({"messages":[{"content":"the question","role":"user"}],"system":"the system prompt"})",
        R"(2 DEBUG reply from mock | service=mock model=scripted-model body={"content":"the reply"})"}},
  };
  for (const Case& c : cases) {
    // A fresh capture is made for each case inside the loop body, so its thresholds and records
    // cover only that case's request.
    test_support::LogCapture capture(c.thresholds);
    ask(c.replies);
    EXPECT_EQ(capture.records(), c.expected) << c.name;
  }
}

// Fails as a service's port does.
class FailingService final : public LlmProviderAdapter {
 public:
  // The adapter claims the kMistral provider, so a request must name kMistral for the gateway to
  // reach it.
  LlmProvider provider() const override { return LlmProvider::kMistral; }
  LlmResult complete(LlmRequest) const override {
    // Every call fails with a provider error whose message text and service label are given
    // separately.
    return std::unexpected(LlmError::provider("openai-compatible request failed: no", "Mistral"));
  }
};

// The expected record shows the message text in both the summary and the error field, with the
// service label appended only as its own service_label field.
TEST(RequestTrace, AFailureNamesTheServiceBesideItsText) {
  test_support::LogCapture capture({{Area::kLlm, Level::kWarning}});
  DefaultLlmGateway gateway;
  gateway.register_adapter(std::make_unique<FailingService>());
  LlmRequest request;
  request.provider = LlmProvider::kMistral;
  request.model = "m";
  (void)gateway.complete(std::move(request));
  EXPECT_EQ(capture.records(),
            Records{"1 WARNING request to mistral model 'm' failed after <ms>: provider error: "
                    "openai-compatible request failed: no | service=mistral model=m status=error "
                    "duration_ms=<ms> error=provider error: openai-compatible request failed: no "
                    "service_label=Mistral"});
}

}  // namespace
}  // namespace quennal::llm
