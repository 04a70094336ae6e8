// What durable checkpoints cost: steps per second of a 200-node chain whose
// state is small or carries 100 KB, on the in-memory, SQLite and PostgreSQL
// stores, and the cost of a resume past a human gate. Each figure is the
// median of several runs, next to the in-memory store measured in the same
// run (the reference), with the load average printed beside them. Both the
// wall time and this thread's CPU time (user and system) are shown: on a
// shared, loaded machine the wall time mostly counts waiting for a core,
// while the CPU time is what a store costs the process (the PostgreSQL
// server's own work shows only in the wall time).
// PostgreSQL is measured when QUENNAL_TEST_POSTGRES names a server, as
//   python3 tests/support/postgres_server.py -- build/bench/bench_checkpoints
// does.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint-store/store.h"
#include "graph-runtime/runtime.h"

namespace {

using namespace quennal;
using graph::NodeId;
using Clock = std::chrono::steady_clock;

constexpr int kChain = 200;
constexpr int kRepeats = 5;
constexpr int kResumes = 50;

graph::GraphDefinition chain_graph() {
  graph::GraphDefinition graph;
  graph.id = graph::GraphId("bench");
  graph.entry_node_id = NodeId("n0");
  for (int i = 0; i < kChain; ++i) {
    graph.nodes.push_back({.id = NodeId("n" + std::to_string(i))});
    if (i > 0) {
      graph.edges.push_back({graph::EdgeId(std::to_string(i)), NodeId("n" + std::to_string(i - 1)),
                             NodeId("n" + std::to_string(i))});
    }
  }
  return graph;
}

// a -> gate -> b: each resume passes the gate and runs b.
graph::GraphDefinition gate_graph() {
  graph::GraphDefinition graph;
  graph.id = graph::GraphId("gate");
  graph.entry_node_id = NodeId("a");
  graph.nodes = {{.id = NodeId("a")},
                 {.id = NodeId("gate"), .type = graph::NodeType::kHumanGate},
                 {.id = NodeId("b")}};
  graph.edges = {{graph::EdgeId("1"), NodeId("a"), NodeId("gate")},
                 {graph::EdgeId("2"), NodeId("gate"), NodeId("b")}};
  return graph;
}

runtime::InMemoryNodeRegistry counters(const graph::GraphDefinition& graph) {
  runtime::InMemoryNodeRegistry registry;
  for (const graph::NodeDefinition& node : graph.nodes) {
    registry.register_handler(node.id, runtime::sync_handler([](const graph::GraphState& state) {
                                return runtime::UpdateMap{{"count", state.step}};
                              }));
  }
  return registry;
}

runtime::UpdateMap input_of(std::size_t payload_bytes) {
  runtime::UpdateMap input{{"query", "what is a checkpoint worth"}};
  if (payload_bytes) input.set("payload", std::string(payload_bytes, 'x'));
  return input;
}

// A wall and a CPU duration, in microseconds.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

// Measures one call of work.
template <typename Work>
Cost measure(Work&& work) {
  const double cpu = thread_cpu_us();
  const auto begin = Clock::now();
  work();
  return {std::chrono::duration<double, std::micro>(Clock::now() - begin).count(),
          thread_cpu_us() - cpu};
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

std::string fresh_thread() {
  static int counter = 0;
  return "bench-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

Cost median(const std::vector<Cost>& samples, double per) {
  std::vector<double> wall, cpu;
  for (const Cost& sample : samples) {
    wall.push_back(sample.wall / per);
    cpu.push_back(sample.cpu / per);
  }
  return {median(wall), median(cpu)};
}

void must_complete(const std::expected<runtime::RunEnd, runtime::RuntimeError>& done) {
  if (done && done->state.status == graph::GraphStatus::kCompleted) return;
  std::fprintf(stderr, "run failed: %s\n", done ? "not completed" : done.error().message().c_str());
  std::exit(1);
}

// Per step of whole chain runs, median of kRepeats.
Cost step_cost(const std::shared_ptr<runtime::Checkpointer>& store, std::size_t payload) {
  const graph::GraphDefinition graph = chain_graph();
  const runtime::InMemoryNodeRegistry registry = counters(graph);
  std::vector<Cost> samples;
  for (int r = 0; r < kRepeats; ++r) {
    runtime::GraphRuntime runtime(graph, registry, {}, store);
    runtime::UpdateMap input = input_of(payload);
    samples.push_back(measure(
        [&] { must_complete(runtime.start(graph::RunId(fresh_thread()), std::move(input))); }));
  }
  return median(samples, kChain);
}

// Per resume past the gate, each on its own suspended thread.
Cost resume_cost(const std::shared_ptr<runtime::Checkpointer>& store) {
  const graph::GraphDefinition graph = gate_graph();
  runtime::GraphRuntime runtime(graph, counters(graph), {}, store);
  std::vector<std::string> threads;
  for (int i = 0; i < kResumes; ++i) {
    threads.push_back(fresh_thread());
    if (!runtime.start(graph::RunId(threads.back()), input_of(0))) std::exit(1);
  }
  std::vector<Cost> samples;
  for (const std::string& thread : threads) {
    samples.push_back(measure([&] {
      must_complete(runtime.resume(graph::RunId(thread), {{"approved", true}}));
    }));
  }
  return median(samples, 1);
}

struct Row {
  std::string store;
  Cost small, large, resume;
};

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quennal-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> targets = {
      {"memory", "memory"}, {"sqlite", "sqlite://" + (dir / "runs.db").string()}};
  if (const char* url = std::getenv("QUENNAL_TEST_POSTGRES")) targets.emplace_back("postgres", url);

  std::vector<Row> rows;
  for (const auto& [name, target] : targets) {
    auto store = store::open_store(target);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      return 1;
    }
    rows.push_back(
        {name, step_cost(*store, 0), step_cost(*store, 100 * 1024), resume_cost(*store)});
  }
  std::filesystem::remove_all(dir);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "checkpoint stores: %d-node chain, median of %d runs; resume past a gate, median of %d"
      " (load %.2f %.2f %.2f)\n",
      kChain, kRepeats, kResumes, load[0], load[1], load[2]);
  std::printf("per step, wall / CPU us (steps per second of wall time)\n");
  std::printf("%-9s %26s %28s %18s %18s\n", "store", "small state", "100 KB state", "resume",
              "added to small");
  const Row& memory = rows.front();
  for (const Row& row : rows) {
    std::printf(
        "%-9s %8.1f / %6.1f (%7.0f/s) %9.1f / %7.1f (%6.0f/s) %8.1f / %7.1f %8.1f / %7.1f\n",
        row.store.c_str(), row.small.wall, row.small.cpu, 1e6 / row.small.wall, row.large.wall,
        row.large.cpu, 1e6 / row.large.wall, row.resume.wall, row.resume.cpu,
        row.small.wall - memory.small.wall, row.small.cpu - memory.small.cpu);
  }
  if (rows.size() < 3) std::printf("postgres: not measured (QUENNAL_TEST_POSTGRES unset)\n");
  std::printf("goal: SQLite adds under 50 us to a small-state step\n");
  return 0;
}
