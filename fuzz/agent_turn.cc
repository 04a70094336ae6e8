// One agent of a user's graph on the scripted mock, run and then resumed:
// settings JSON NUL input channels JSON NUL decisions JSON. The settings are
// an inline agent's (any "provider" and "endpoint" are replaced by the mock,
// so that no input reaches the network); its one tool "echo" needs approval
// and gives back its arguments. What is fuzzed: conversations from the
// caller, scripted replies (tool calls, unreadable arguments, stop reasons),
// output schemas and the answers checked against them, and decisions. When
// the input channels hold "sends", a list, the agent runs once per object
// in it (up to four), each a Send whose input that object is.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/user_graph.h"
#include "fuzz/support.h"
#include "json/parser.h"
#include "json/writer.h"

namespace {

using quennal::json::Object;
using quennal::json::Value;

// A turn of many steps keeps every step's state; the fuzzer explores shapes,
// not long runs.
constexpr std::uint32_t kMaxSteps = 16;
constexpr std::size_t kMaxSends = 4;

// "split", which sends the run on to the agent "a".
quennal::graph::GraphDefinition one_agent() {
  quennal::graph::GraphDefinition definition;
  definition.id = quennal::graph::GraphId("fuzz");
  definition.version = "1";
  definition.name = "fuzz";
  definition.nodes.push_back({.id = quennal::graph::NodeId("split"),
                              .type = quennal::graph::NodeType::kAction,
                              .label = "split"});
  definition.nodes.push_back(
      {.id = quennal::graph::NodeId("a"), .type = quennal::graph::NodeType::kAgent, .label = "a"});
  definition.entry_node_id = quennal::graph::NodeId("split");
  definition.recursion_limit = kMaxSteps;
  return definition;
}

// To "a" once per object of the channel "sends", or once as a plain step.
quennal::runtime::NodeHandler split() {
  return std::make_shared<
      const std::function<quennal::runtime::NodeOutput(quennal::graph::GraphState)>>(
      [](quennal::graph::GraphState state) {
        quennal::runtime::NodeOutput output;
        const Value* sends = state.channels.find("sends");
        if (sends == nullptr || !sends->is_array()) {
          output.goto_nodes = std::vector{quennal::graph::NodeId("a")};
          return output;
        }
        for (const Value& sent : sends->as_array()) {
          if (!sent.is_object() || output.sends.size() == kMaxSends) continue;
          output.sends.push_back({quennal::graph::NodeId("a"), sent.as_object()});
        }
        return output;
      });
}

std::shared_ptr<quennal::agents::InMemoryToolRegistry> echo_tool() {
  auto tools = std::make_shared<quennal::agents::InMemoryToolRegistry>();
  tools->register_tool(
      {"echo", "Gives back its arguments.", Value(Object{}), true},
      quennal::agents::sync_tool(
          [](Value arguments) -> quennal::agents::ToolResult { return arguments; }));
  return tools;
}

void check(const std::expected<quennal::engine::RunOutcome, std::string>& outcome,
           const std::vector<std::string_view>& fields) {
  if (!outcome) {
    quennal::fuzz::check_error(outcome.error(), fields);
    return;
  }
  quennal::fuzz::check_outcome(quennal::json::to_string(Value(outcome->state.channels)), fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 3);
  auto settings = quennal::json::parse(fields[0]);
  auto input = quennal::json::parse(fields[1]);
  auto decisions = quennal::json::parse(fields[2]);
  if (!settings || !settings->is_object() || !input || !input->is_object()) return 0;
  Object agent = settings->as_object();
  agent.erase("endpoint");
  agent.set("provider", "mock");
  agent.set("tools", quennal::json::Array{Value("echo")});
  if (!agent.contains("outputChannel")) agent.set("outputChannel", "out");
  quennal::engine::GraphBindings bindings;
  bindings.nodes.emplace("a", Value(Object{{"agent", std::move(agent)}}));
  bindings.nodes.emplace("split", split());
  bindings.tools = echo_tool();
  auto graph = quennal::engine::UserGraph::build(
      one_agent(), std::move(bindings), std::make_shared<quennal::runtime::InMemoryCheckpointer>());
  if (!graph) {
    for (const std::string& problem : graph.error()) {
      quennal::fuzz::check_error(problem, fields);
    }
    return 0;
  }
  const quennal::graph::RunId thread("fuzz");
  auto ran = graph->run(thread, std::move(input->as_object()), {});
  check(ran ? std::expected<quennal::engine::RunOutcome, std::string>(std::move(*ran))
            : std::unexpected(ran.error().message()),
        fields);
  if (!ran || ran->state.status != quennal::graph::GraphStatus::kSuspended) return 0;
  quennal::engine::UserGraph::Decisions decided{
      decisions && decisions->is_object() ? decisions->as_object() : Object{}, {"echo"}};
  auto resumed = graph->resume(thread, {}, std::move(decided), std::nullopt, {});
  if (resumed) {
    check(std::move(*resumed), fields);
  } else if (const auto* refused =
                 std::get_if<quennal::engine::RefusedDecisions>(&resumed.error())) {
    check(std::unexpected(refused->message), fields);
  } else {
    check(std::unexpected(std::get<quennal::runtime::RuntimeError>(resumed.error()).message()),
          fields);
  }
  return 0;
}
