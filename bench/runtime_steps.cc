// The cost of a run-loop step: a 1,000-node chain and a two-node loop of
// trivial handlers over a small state, and the loop again with one channel
// holding a 1 MB array (131,072 64-bit numbers). Figures are CPU time per
// step, the CPU time of one copy of the final run state measured in the same
// iterations, and their ratio: what a step costs in state copies. Every
// checkpoint is kept, so with large channels each step also needs fresh
// memory.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "graph-model/definition.h"
#include "graph-runtime/interfaces.h"
#include "graph-runtime/runtime.h"

namespace {

using namespace quennal;
using graph::NodeId;

graph::NodeDefinition action(std::string id) {
  return graph::NodeDefinition{.id = NodeId(id), .type = graph::NodeType::kAction, .label = id};
}

graph::EdgeDefinition edge(const std::string& from, const std::string& to) {
  return graph::EdgeDefinition{
      graph::EdgeId(from + "->" + to), NodeId(from), NodeId(to), graph::EdgeType::kDefault, {}};
}

graph::GraphDefinition base_graph() {
  graph::GraphDefinition graph;
  graph.id = graph::GraphId("bench");
  graph.entry_node_id = NodeId("n0");
  graph.channels["count"] = {"int", graph::ChannelReducer::kReplace, json::Value(0)};
  graph.channels["notes"] = {"list", graph::ChannelReducer::kAppend, json::Value(json::Array{})};
  graph.channels["meta"] = {"object", graph::ChannelReducer::kMerge, {}};
  return graph;
}

runtime::UpdateMap small_input() {
  return {{"query", "what is a step worth"}, {"meta", json::Object{{"user", "bench"}}}};
}

// Writes the step number into "count"; the last step of a loop jumps nowhere.
runtime::NodeHandler counter(std::uint64_t stop_after) {
  return std::make_shared<const std::function<runtime::NodeOutput(runtime::GraphState)>>(
      [stop_after](runtime::GraphState state) {
        runtime::NodeOutput output = runtime::NodeOutput::from_update({{"count", state.step}});
        if (state.step + 1 >= stop_after) output.goto_nodes.emplace();
        return output;
      });
}

struct Setup {
  graph::GraphDefinition graph;
  runtime::InMemoryNodeRegistry registry;
  std::uint64_t steps;
};

Setup chain(std::uint64_t length) {
  Setup setup{base_graph(), {}, length};
  for (std::uint64_t i = 0; i < length; ++i) {
    const std::string id = "n" + std::to_string(i);
    setup.graph.nodes.push_back(action(id));
    if (i > 0) setup.graph.edges.push_back(edge("n" + std::to_string(i - 1), id));
    setup.registry.register_handler(NodeId(id), counter(length + 1));
  }
  return setup;
}

Setup loop(std::uint64_t steps) {
  Setup setup{base_graph(), {}, steps};
  setup.graph.recursion_limit = static_cast<std::uint32_t>(steps);
  for (const char* id : {"n0", "n1"}) {
    setup.graph.nodes.push_back(action(id));
    setup.registry.register_handler(NodeId(id), counter(steps));
  }
  setup.graph.edges = {edge("n0", "n1"), edge("n1", "n0")};
  return setup;
}

// CPU seconds this thread has used: the machine is shared, so wall time
// would count other processes' work.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds for copying a state `copies` times, the reference a step is
// measured against.
double copy_seconds(const runtime::GraphState& state, std::uint64_t copies) {
  const double begin = thread_cpu_seconds();
  for (std::uint64_t i = 0; i < copies; ++i) {
    runtime::GraphState copy = state;
    benchmark::DoNotOptimize(copy);
  }
  return thread_cpu_seconds() - begin;
}

void run_steps(benchmark::State& state, const Setup& setup, const runtime::UpdateMap& input) {
  double run_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto runtime = std::make_unique<runtime::GraphRuntime>(setup.graph, setup.registry,
                                                           runtime::InMemoryConditionRegistry{});
    runtime::UpdateMap run_input = input;
    state.ResumeTiming();
    const double begin = thread_cpu_seconds();
    auto outcome = runtime->start(graph::RunId("r"), std::move(run_input));
    run_seconds += thread_cpu_seconds() - begin;
    state.PauseTiming();
    if (!outcome || outcome->state.step != setup.steps) {
      state.SkipWithError("run did not take every step");
      break;
    }
    reference_seconds += copy_seconds(outcome->state, setup.steps);
    runtime.reset();
    state.ResumeTiming();
  }
  const auto steps = static_cast<double>(state.iterations() * setup.steps);
  state.counters["step_cpu_us"] = run_seconds / steps * 1e6;
  state.counters["copy_cpu_us"] = reference_seconds / steps * 1e6;
  state.counters["step_per_copy"] = run_seconds / reference_seconds;
}

void BM_Chain1000Small(benchmark::State& state) { run_steps(state, chain(1000), small_input()); }

void BM_Loop10000Small(benchmark::State& state) { run_steps(state, loop(10000), small_input()); }

void BM_Loop20WithOneMegabyteArray(benchmark::State& state) {
  runtime::UpdateMap input = small_input();
  json::Array big;
  for (std::uint64_t i = 0; i < 131072; ++i) big.emplace_back(i * 2654435761u);
  input.set("big", std::move(big));
  run_steps(state, loop(20), input);
}

BENCHMARK(BM_Chain1000Small)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop10000Small)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop20WithOneMegabyteArray)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
