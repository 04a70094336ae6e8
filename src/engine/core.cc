/*
 * Each entry operation parses its JSON text arguments, hands them to the graph, model, component
 * or prebuilt-agent code, and writes the result back as JSON text. Each parse or lookup failure
 * becomes an Error: invalid marks bad caller input as kGeneral, while kInvalidGraph, kComponent
 * and kRun tag failures from graph reading, components and prebuilt runs. No operation keeps state
 * between calls; model resolution reads the environment only when no provider list is given.
 */
#include "engine/core.h"

#include <vector>

#include "agents-core/prebuilt_catalogue.h"
#include "agents-core/prebuilt_run.h"
#include "components/registry.h"
#include "engine/entry_json.h"
#include "engine/user_graph.h"
#include "graph-dsl/compiler.h"
#include "graph-model/error.h"
#include "graph-model/json_form.h"
#include "graph-model/validator.h"
#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/model_policy.h"

namespace quennal::engine {

namespace {

std::unexpected<Error> fails(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

std::unexpected<Error> invalid(std::string message) {
  return fails(ErrorKind::kGeneral, std::move(message));
}

// The override, or none when the caller gives no text.
std::expected<llm::ModelOverride, std::string> override_from(
    std::optional<std::string_view> override_json) {
  // Absent text gives a default override; present text, even "null", goes to read_model_override,
  // which also treats JSON null as no override.
  if (!override_json) return llm::ModelOverride{};
  return read_model_override(*override_json);
}

}  // namespace

Outcome validate_graph_json(std::string_view definition_json) {
  auto definition = graph::read_graph_outline(definition_json);
  if (!definition) {
    // Only unreadable JSON is an error here; a readable graph with problems still succeeds, its
    // text being the written list of validation errors.
    return fails(ErrorKind::kInvalidGraph, "invalid graph JSON: " + definition.error().message());
  }
  return graph::write_validation_errors(graph::validate_graph(*definition));
}

Outcome compile_graph_yaml(std::string_view yaml) {
  auto definition = dsl::compile_graph_yaml(yaml);
  if (!definition) return fails(ErrorKind::kInvalidGraph, definition.error().message());
  return graph::write_graph_definition(*definition);
}

Outcome resolve_model(std::string_view tier_name, std::optional<std::string_view> available_json,
                      std::optional<std::string_view> override_json) {
  std::optional<llm::ModelTier> tier = llm::tier_named(tier_name);
  // The tier is checked before the provider list and override are read, so an unknown tier is
  // reported first even when they are malformed too.
  if (!tier) return invalid("unknown model tier '" + std::string(tier_name) + "'");
  const llm::ModelPolicy policy;
  std::vector<llm::LlmProvider> available;
  if (available_json) {
    auto list = read_provider_list(*available_json);
    if (!list) {
      return invalid("invalid available providers JSON: " + list.error().message());
    }
    available = std::move(*list);
  } else {
    // Without a list, providers come from the environment, the same source available_providers
    // reports.
    available = policy.available_from_env();
  }
  auto override_choice = override_from(override_json);
  // The override error already carries its own prefix, so it is passed on unchanged.
  if (!override_choice) return invalid(std::move(override_choice.error()));
  return write_model_choice(policy.resolve(*tier, available, *override_choice));
}

Outcome available_providers() {
  return write_provider_list(llm::ModelPolicy().available_from_env());
}

Outcome list_components() {
  json::Array names(components::kind_names().begin(), components::kind_names().end());
  return json::to_string(json::Value(std::move(names)));
}

Outcome list_prebuilt() { return write_prebuilt_catalogue(agents::all_prebuilt()); }

Outcome run_component(std::string_view kind, std::string_view params_json,
                      std::string_view channels_json) {
  auto params = json::parse(params_json);
  if (!params) return invalid("invalid params JSON: " + params.error().message());
  auto channels = json::parse(channels_json);
  if (!channels) return invalid("invalid channels JSON: " + channels.error().message());
  json::Object* channel_map = channels->if_object();
  // The channels must be an object because it is moved into run_once as the run's channel map;
  // arrays and scalars are rejected before any handler is built.
  if (!channel_map) return invalid("channels must be a JSON object");
  auto handler = components::ComponentRegistry::build_handler(kind, *params);
  if (!handler) {
    return fails(ErrorKind::kComponent,
                 "component '" + std::string(kind) + "': " + handler.error().message());
  }
  // The handler is synchronous: the calling thread is the run's executor.
  runtime::NodeOutput output = run_once(*handler, std::move(*channel_map));
  // A handler that fails to build and one that fails while running are both kComponent errors,
  // told apart only by "failed:" in the message.
  if (output.error) {
    return fails(ErrorKind::kComponent,
                 "component '" + std::string(kind) + "' failed: " + *output.error);
  }
  // On success the result is the node's update alone, not the channels merged with it.
  return json::to_string(json::Value(std::move(output.update)));
}

Outcome run_prebuilt(std::string_view name, std::string_view input_json,
                     std::optional<std::string_view> options_json) {
  std::optional<agents::PrebuiltAgent> agent = agents::prebuilt(name);
  if (!agent) return invalid("unknown prebuilt agent '" + std::string(name) + "'");
  auto input = json::parse(input_json);
  if (!input) return invalid("invalid input JSON: " + input.error().message());
  auto override_choice = override_from(options_json);
  if (!override_choice) return invalid(std::move(override_choice.error()));
  auto run = agents::run_prebuilt(*agent, std::move(*input), *override_choice);
  // The run's error text becomes the kRun message with no prefix added.
  if (!run) return fails(ErrorKind::kRun, std::move(run.error()));
  return write_prebuilt_run(*run);
}

}  // namespace quennal::engine
