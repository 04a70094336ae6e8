// Reading and validating large graph definitions, the work behind
// validate_graph_json, without the interpreter. Takes the documents' paths as
// arguments (bench/validate_graph.py --write DIR writes two), else the one in
// QUENNAL_GRAPH_JSON. Built with simdjson, it also prints the ratio of the
// engine's read and validation to a simdjson parse of the same bytes plus a
// walk that hashes every node id into a set.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "engine/core.h"
#include "graph-model/json_form.h"
#include "json/parser.h"

#ifdef QUENNAL_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

struct Document {
  std::string name;
  std::string text;
};

std::string load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void validate(const std::string& text) {
  benchmark::DoNotOptimize(quennal::engine::validate_graph_json(text));
}

#ifdef QUENNAL_BENCH_SIMDJSON
// The reference: a parse into simdjson's tree and every node id hashed into
// a set, as the validator's first pass does.
class SimdjsonReference {
 public:
  void run(const std::string& text) {
    simdjson::dom::element root = parser_.parse(text);
    quennal::TextViewSet ids;
    for (simdjson::dom::element node : root["nodes"].get_array()) {
      ids.insert(std::string_view(node["id"].get_string()));
    }
    benchmark::DoNotOptimize(ids.size());
  }

 private:
  simdjson::dom::parser parser_;
};
#endif

// The thread's CPU time in milliseconds: steadier than wall time on a shared
// machine, where other work preempts the bench.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The median CPU time of each operation, run in turns so that both see the
// same load.
std::vector<double> median_ms(const std::vector<std::function<void()>>& operations, int repeats) {
  std::vector<std::vector<double>> times(operations.size());
  for (int round = 0; round < repeats; ++round) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const double start = cpu_ms();
      operations[i]();
      times[i].push_back(cpu_ms() - start);
    }
  }
  std::vector<double> medians;
  for (auto& samples : times) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    medians.push_back(samples[samples.size() / 2]);
  }
  return medians;
}

void print_ratio(const Document& document) {
#ifdef QUENNAL_BENCH_SIMDJSON
  SimdjsonReference reference;
  const auto ms =
      median_ms({[&] { validate(document.text); }, [&] { reference.run(document.text); }}, 31);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s (%.1f MB): read+validate %.2f ms, simdjson parse+id walk %.2f ms (CPU): %.2fx",
              document.name.c_str(), document.text.size() / 1e6, ms[0], ms[1], ms[0] / ms[1]);
  std::printf(" (goal: <= 2x)  load %.2f %.2f %.2f\n", load[0], load[1], load[2]);
#else
  std::printf("%s: built without simdjson, no reference ratio\n", document.name.c_str());
#endif
}

// Registers a benchmark of operation on the document's text, with its throughput.
template <typename Operation>
void register_per_byte(const std::string& name, const Document& document, Operation operation) {
  benchmark::RegisterBenchmark((name + "/" + document.name).c_str(), [&document, operation](
                                                                         benchmark::State& state) {
    for (auto _ : state) operation(document.text);
    state.SetBytesProcessed(state.iterations() * document.text.size());
  })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<Document> documents;
  for (int i = 1; i < argc; ++i) documents.push_back({argv[i], load(argv[i])});
  if (documents.empty()) {
    const char* path = std::getenv("QUENNAL_GRAPH_JSON");
    documents.push_back({path ? path : "/tmp/quennal-bench-graph.json", ""});
    documents.back().text = load(documents.back().name);
  }
  for (const Document& document : documents) {
    register_per_byte("ParseValue", document, [](const std::string& text) {
      benchmark::DoNotOptimize(quennal::json::parse(text));
    });
    register_per_byte("ReadDefinition", document, [](const std::string& text) {
      benchmark::DoNotOptimize(quennal::graph::read_graph_definition(text));
    });
    register_per_byte("ReadOutline", document, [](const std::string& text) {
      benchmark::DoNotOptimize(quennal::graph::read_graph_outline(text));
    });
    register_per_byte("ReadValidateWrite", document, validate);
#ifdef QUENNAL_BENCH_SIMDJSON
    register_per_byte("SimdjsonParseIdWalk", document,
                      [reference = std::make_shared<SimdjsonReference>()](const std::string& text) {
                        reference->run(text);
                      });
#endif
  }
  benchmark::RunSpecifiedBenchmarks();
  for (const Document& document : documents) print_ratio(document);
  benchmark::Shutdown();
}
