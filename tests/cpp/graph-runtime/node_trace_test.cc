/*
 * Checks that the runtime's per-attempt node trace reaches the log only through the area and level
 * thresholds a LogCapture sets. Every table case runs the same scenario: a node fails once, is
 * retried, succeeds and then fans out to a branch that fails. The case's capture collects the
 * records, and the test compares them as a whole list, so the order and wording of every line are
 * fixed. The expected lines write each duration as <ms>.
 */
#include "graph-runtime/node_trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "graph-runtime/runtime.h"

namespace quennal::runtime {
namespace {

using log::Area;
using log::Level;
using Records = std::vector<std::string>;

// Node "a" fails once, then succeeds and fans out to "b", whose error the
// runtime ignores.
void run_retried_fan_out() {
  graph::GraphDefinition definition;
  definition.entry_node_id = NodeId("a");
  // Two attempts let the first failure be retried, which gives "attempt 1 of 2 ... retrying" and
  // "(attempt 2 of 2)" in the expected records; "b" has no policy of its own and shows
  // max_attempts=1.
  definition.nodes.push_back({.id = NodeId("a"),
                              .label = "a",
                              .fan_out = graph::FanOut{{NodeId("b")}, NodeId("g")},
                              .retry_policy = graph::RetryPolicy{2, 0}});
  // "b" is never declared as a node yet still runs as a branch; the join "g" is a human gate, so
  // the run suspends there without a handler, and "g" leaves no node record in any case.
  definition.nodes.push_back({.id = NodeId("g"), .type = graph::NodeType::kHumanGate});
  InMemoryNodeRegistry registry;
  // The counter is shared by every copy of the handler, and each call of this helper makes a fresh
  // one, so every case sees the failure first.
  auto calls = std::make_shared<int>(0);
  registry.register_handler(
      NodeId("a"),
      std::make_shared<const std::function<NodeOutput(GraphState)>>([calls](GraphState) {
        return ++*calls == 1 ? NodeOutput{.error = "flaky"} : NodeOutput{};
      }));
  registry.register_handler(NodeId("b"),
                            std::make_shared<const std::function<NodeOutput(GraphState)>>(
                                [](GraphState) { return NodeOutput{.error = "ignored"}; }));
  GraphRuntime runtime(std::move(definition), std::move(registry), {});
  // ASSERT here returns only from this helper; a run that stops suspended at the gate still comes
  // back as a value.
  ASSERT_TRUE(runtime.start(RunId("r"), {}).has_value());
}

TEST(NodeTrace, RecordsWhatItsLevelsLetThrough) {
  struct Case {
    std::string name;
    std::map<Area, Level> thresholds;
    Records expected;
  };
  const std::string a = " | run_id=r node=a";
  const std::string b = " | run_id=r node=b";
  // An empty map records nothing, and a threshold for another area lets none of the runtime's
  // records through; at kWarning only the two failures pass, and at kDebug the starts and
  // completions join them while the failures stay WARNING.
  const Case cases[] = {
      {"nothing recorded", {}, {}},
      {"other areas only", {{Area::kLlm, Level::kDebug}}, {}},
      {"warnings: the failed attempts",
       {{Area::kRuntime, Level::kWarning}},
       {"0 WARNING node 'a' failed on attempt 1 of 2 after <ms>, retrying: flaky" + a +
            " attempt=1 max_attempts=2 outcome=failed duration_ms=<ms> error=flaky",
        "0 WARNING node 'b' failed on attempt 1 of 1 after <ms>: ignored" + b +
            " attempt=1 max_attempts=1 outcome=failed duration_ms=<ms> error=ignored"}},
      {"debug: every start and end",
       {{Area::kRuntime, Level::kDebug}},
       {"0 DEBUG node 'a' started" + a + " attempt=1 max_attempts=2",
        "0 WARNING node 'a' failed on attempt 1 of 2 after <ms>, retrying: flaky" + a +
            " attempt=1 max_attempts=2 outcome=failed duration_ms=<ms> error=flaky",
        "0 DEBUG node 'a' started (attempt 2 of 2)" + a + " attempt=2 max_attempts=2",
        "0 DEBUG node 'a' completed in <ms>" + a +
            " attempt=2 max_attempts=2 outcome=completed duration_ms=<ms>",
        "0 DEBUG node 'b' started" + b + " attempt=1 max_attempts=1",
        "0 WARNING node 'b' failed on attempt 1 of 1 after <ms>: ignored" + b +
            " attempt=1 max_attempts=1 outcome=failed duration_ms=<ms> error=ignored"}},
  };
  for (const Case& c : cases) {
    // Each case gets a new capture, so one case's records and thresholds never reach the next.
    test_support::LogCapture capture(c.thresholds);
    run_retried_fan_out();
    EXPECT_EQ(capture.records(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quennal::runtime
