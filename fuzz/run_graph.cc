// A user's graph built and run: definition JSON NUL bindings JSON NUL input
// JSON. The bindings object holds "nodes" (node id -> component binding) and
// "conditions" (name -> declarative condition). Agent bindings are left
// out, so that no input reaches the network.
#include <algorithm>
#include <cstdint>

#include "fuzz/support.h"
#include "graph-model/json_form.h"
#include "json/parser.h"
#include "json/writer.h"
#include "py-bindings/user_graph.h"

namespace {

// A run keeps every step's state, so a looping graph that appends to a
// channel costs steps squared, and one whose node appends a channel's own
// text to it doubles it each turn; the fuzzer explores shapes, not long runs.
constexpr std::uint32_t kMaxSteps = 16;

bool names_an_agent(const quennal::json::Value& binding) {
  const quennal::json::Object* object = binding.if_object();
  return object != nullptr && object->contains("agent");
}

// The bindings of the input, or nullopt when it is not the expected shape.
std::optional<quennal::py::GraphBindings> read_bindings(std::string_view text) {
  auto value = quennal::json::parse(text);
  const quennal::json::Object* object = value ? value->if_object() : nullptr;
  if (object == nullptr) return std::nullopt;
  quennal::py::GraphBindings bindings;
  if (const quennal::json::Value* nodes = object->find("nodes"); nodes && nodes->is_object()) {
    for (const auto& [id, binding] : nodes->as_object()) {
      if (names_an_agent(binding)) return std::nullopt;
      bindings.nodes.emplace(id, binding);
    }
  }
  if (const quennal::json::Value* conditions = object->find("conditions");
      conditions && conditions->is_object()) {
    for (const auto& [name, condition] : conditions->as_object()) {
      bindings.conditions.emplace(name, condition);
    }
  }
  return bindings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 3);
  auto definition = quennal::graph::read_graph_definition(fields[0]);
  auto bindings = read_bindings(fields[1]);
  auto input = quennal::json::parse(fields[2]);
  if (!definition || !bindings || !input || !input->is_object()) return 0;
  definition->recursion_limit = std::min(definition->recursion_limit.value_or(kMaxSteps), kMaxSteps);
  auto graph = quennal::py::UserGraph::build(std::move(*definition), std::move(*bindings),
                                              std::make_shared<quennal::runtime::InMemoryCheckpointer>());
  if (!graph) {
    for (const std::string& problem : graph.error()) {
      quennal::fuzz::check_outcome(std::unexpected(problem), fields);
    }
    return 0;
  }
  auto outcome = graph->run(quennal::graph::RunId("fuzz"), std::move(input->as_object()), {});
  if (!outcome) {
    quennal::fuzz::check_outcome(std::unexpected(outcome.error().message()), fields);
    return 0;
  }
  quennal::fuzz::check_outcome(
      quennal::json::to_string(quennal::json::Value(outcome->state.channels)), fields);
  return 0;
}
