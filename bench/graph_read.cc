// Reading and validating a large graph definition, the work behind
// validate_graph_json, without the interpreter. Takes the document's path in
// QUENNAL_GRAPH_JSON (bench/validate_graph.py writes one with --write).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "graph-model/error.h"
#include "graph-model/json_form.h"
#include "graph-model/validator.h"
#include "json/parser.h"

namespace {

std::string load_document() {
  const char* path = std::getenv("QUENNAL_GRAPH_JSON");
  std::ifstream in(path ? path : "/tmp/quennal-bench-graph.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& document() {
  static const std::string text = load_document();
  return text;
}

void BM_ParseValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quennal::json::parse(document()));
  state.SetBytesProcessed(state.iterations() * document().size());
}

void BM_ReadDefinition(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quennal::graph::read_graph_definition(document()));
  state.SetBytesProcessed(state.iterations() * document().size());
}

void BM_ReadValidateWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto definition = quennal::graph::read_graph_definition(document());
    benchmark::DoNotOptimize(
        quennal::graph::write_validation_errors(quennal::graph::validate_graph(*definition)));
  }
  state.SetBytesProcessed(state.iterations() * document().size());
}

BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDefinition)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadValidateWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
