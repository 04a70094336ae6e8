// A user's graph built and run, and its path drawn and described: definition
// JSON NUL bindings JSON NUL input JSON. The bindings object holds "nodes"
// (node id -> component binding), "conditions" (name -> declarative
// condition) and "child": the "definition" and bindings of a graph that the
// nodes listed in "runChild" run as subgraphs. Agent bindings are left out,
// so that no input reaches the network.
#include <algorithm>
#include <cstdint>

#include "engine/user_graph.h"
#include "fuzz/support.h"
#include "graph-model/json_form.h"
#include "graph-runtime/run_picture.h"
#include "json/parser.h"
#include "json/writer.h"

namespace {

// A run keeps every step's state, so a looping graph that appends to a
// channel costs steps squared, and one whose node appends a channel's own
// text to it doubles it each turn; the fuzzer explores shapes, not long runs.
constexpr std::uint32_t kMaxSteps = 16;

bool names_an_agent(const quennal::json::Value& binding) {
  const quennal::json::Object* object = binding.if_object();
  return object != nullptr && object->contains("agent");
}

std::shared_ptr<quennal::runtime::Checkpointer> new_store() {
  return std::make_shared<quennal::runtime::InMemoryCheckpointer>();
}

std::optional<quennal::engine::GraphBindings> read_bindings(const quennal::json::Object& object,
                                                            bool top);

// The child graph a bindings object describes; nullptr when it describes
// none or one that does not build.
std::shared_ptr<const quennal::engine::UserGraph> read_child(const quennal::json::Object& object) {
  const quennal::json::Value* child = object.find("child");
  if (child == nullptr || !child->is_object()) return nullptr;
  const quennal::json::Value* text = child->as_object().find("definition");
  auto definition = quennal::graph::read_graph_definition(
      text != nullptr ? quennal::json::to_string(*text) : std::string());
  auto bindings = read_bindings(child->as_object(), false);
  if (!definition || !bindings) return nullptr;
  definition->recursion_limit =
      std::min(definition->recursion_limit.value_or(kMaxSteps), kMaxSteps);
  auto graph =
      quennal::engine::UserGraph::build(std::move(*definition), std::move(*bindings), new_store());
  return graph ? std::make_shared<const quennal::engine::UserGraph>(std::move(*graph)) : nullptr;
}

// The bindings of the input, or nullopt when it is not the expected shape;
// only the top ones may hold a child.
std::optional<quennal::engine::GraphBindings> read_bindings(const quennal::json::Object& object,
                                                            bool top) {
  quennal::engine::GraphBindings bindings;
  if (const quennal::json::Value* nodes = object.find("nodes"); nodes && nodes->is_object()) {
    for (const auto& [id, binding] : nodes->as_object()) {
      if (names_an_agent(binding)) return std::nullopt;
      bindings.nodes.emplace(id, binding);
    }
  }
  if (const quennal::json::Value* conditions = object.find("conditions");
      conditions && conditions->is_object()) {
    for (const auto& [name, condition] : conditions->as_object()) {
      bindings.conditions.emplace(name, condition);
    }
  }
  const quennal::json::Value* at = object.find("runChild");
  if (!top || at == nullptr || !at->is_array()) return bindings;
  std::shared_ptr<const quennal::engine::UserGraph> child = read_child(object);
  if (child == nullptr) return bindings;
  for (const quennal::json::Value& node : at->as_array()) {
    if (node.is_string()) bindings.nodes.insert_or_assign(node.as_string(), child);
  }
  return bindings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 3);
  auto definition = quennal::graph::read_graph_definition(fields[0]);
  auto given = quennal::json::parse(fields[1]);
  auto input = quennal::json::parse(fields[2]);
  if (!definition || !given || !given->is_object() || !input || !input->is_object()) return 0;
  auto bindings = read_bindings(given->as_object(), true);
  if (!bindings) return 0;
  definition->recursion_limit =
      std::min(definition->recursion_limit.value_or(kMaxSteps), kMaxSteps);
  auto graph =
      quennal::engine::UserGraph::build(std::move(*definition), std::move(*bindings), new_store());
  if (!graph) {
    for (const std::string& problem : graph.error()) {
      quennal::fuzz::check_error(problem, fields);
    }
    return 0;
  }
  auto outcome = graph->run(quennal::graph::RunId("fuzz"), std::move(input->as_object()), {});
  if (!outcome) {
    quennal::fuzz::check_error(outcome.error().message(), fields);
    return 0;
  }
  quennal::fuzz::check_outcome(
      quennal::json::to_string(quennal::json::Value(outcome->state.channels)), fields);
  for (const auto format :
       {quennal::graph::PictureFormat::kMermaid, quennal::graph::PictureFormat::kDot}) {
    quennal::fuzz::check(
        !quennal::runtime::draw_run(graph->definition(), outcome->path, format).empty(),
        "a run's picture", fields[0]);
  }
  quennal::fuzz::check(!quennal::runtime::describe_run(graph->definition(), outcome->path).empty(),
                       "a run's description", fields[0]);
  return 0;
}
