// The engine's own cost around model calls, with the model answering at
// once: a reason-act run of six tool iterations (each request carries a copy
// of the whole history, whose first message holds the state), and a whole
// prebuilt run on the mock (graph, runtime, checkpoints, result writing).
// Each is measured against writing its state, or its input, as JSON text
// once, in the same iterations; the ratio is the figure to watch. Sizes: a
// small state, and one channel holding about 1 MB of text in 1,000 strings.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <string>

#include "agents-core/react.h"
#include "agents-core/tools.h"
#include "engine/core.h"
#include "json/writer.h"
#include "llm-gateway/env.h"
#include "llm-gateway/gateway.h"
#include "llm-gateway/mock.h"

namespace {

using namespace quennal;

json::Object state_of_size(std::size_t strings) {
  json::Array texts;
  for (std::size_t i = 0; i < strings; ++i) {
    texts.emplace_back("passage " + std::to_string(i) + ": " + std::string(1000, 'x'));
  }
  return json::Object{{"question", "what does a step cost"}, {"passages", std::move(texts)}};
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times work and the reference alternately; reports both and their ratio.
template <typename Work, typename Reference>
void measure(benchmark::State& state, Work work, Reference reference) {
  double work_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    double begin = thread_cpu_seconds();
    work();
    work_seconds += thread_cpu_seconds() - begin;
    begin = thread_cpu_seconds();
    reference();
    reference_seconds += thread_cpu_seconds() - begin;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["run_us"] = work_seconds / runs * 1e6;
  state.counters["write_json_us"] = reference_seconds / runs * 1e6;
  state.counters["ratio"] = work_seconds / reference_seconds;
}

std::shared_ptr<const agents::ReActAgent> looping_agent() {
  llm::LlmResponse action;
  action.content = "ACTION: noop {\"n\": 1}";
  auto gateway = std::make_shared<llm::DefaultLlmGateway>();
  gateway->register_adapter(std::make_unique<llm::MockAdapter>(
      llm::LlmProvider::kAnthropic, std::vector<llm::LlmResponse>{action}));
  auto tools = std::make_shared<agents::InMemoryToolRegistry>();
  tools->register_tool({"noop", "Does nothing.", json::Object{{"type", "object"}}, false},
                       agents::sync_tool([](json::Value) -> agents::ToolResult {
                         return json::Object{{"ok", true}};
                       }));
  return std::make_shared<const agents::ReActAgent>(
      agents::ReActAgent("bench", "Loops.", gateway).with_tools(tools));
}

void BM_AgentSixToolIterations(benchmark::State& state) {
  const json::Object channels = state_of_size(static_cast<std::size_t>(state.range(0)));
  const auto agent = looping_agent();
  measure(
      state, [&] { benchmark::DoNotOptimize(agent->run(json::Value(nullptr), channels, {})); },
      [&] { benchmark::DoNotOptimize(json::to_string(json::Value(channels))); });
}

void BM_PrebuiltRunOnMock(benchmark::State& state) {
  const std::string input =
      json::to_string(json::Value(state_of_size(static_cast<std::size_t>(state.range(0)))));
  const json::Value parsed = json::Value(state_of_size(static_cast<std::size_t>(state.range(0))));
  for (const char* name : llm::kProviderVariables) unsetenv(name);
  measure(
      state, [&] { benchmark::DoNotOptimize(engine::run_prebuilt("summarizer", input, {})); },
      [&] { benchmark::DoNotOptimize(json::to_string(parsed)); });
}

BENCHMARK(BM_AgentSixToolIterations)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrebuiltRunOnMock)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
