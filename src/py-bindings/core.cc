/*
 * Exposes engine entry points as functions that take JSON or YAML text and return an Outcome: the
 * result text on success, or a message on failure. Most functions pass straight through to the
 * graph, DSL, model-policy, component and prebuilt-agent modules. validate_graph_json,
 * compile_graph_yaml and run_component parse their input here first and prefix each failure with
 * what went wrong.
 */
#include "py-bindings/core.h"

#include "agents-core/prebuilt_run.h"
#include "agents-core/prebuilt_catalogue.h"
#include "components/registry.h"
#include "graph-dsl/compiler.h"
#include "graph-model/error.h"
#include "graph-model/json_form.h"
#include "graph-model/validator.h"
#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/model_policy.h"
#include "py-bindings/user_graph.h"

namespace quennal::py::core {

Outcome validate_graph_json(std::string_view definition_json) {
  auto definition = graph::read_graph_outline(definition_json);
  if (!definition) return std::unexpected("invalid graph JSON: " + definition.error().message());
  // A definition that parses but breaks the validator's rules still succeeds here: the validator's
  // findings become the returned text, so callers read that text rather than the error side.
  return graph::write_validation_errors(graph::validate_graph(*definition));
}

Outcome compile_graph_yaml(std::string_view yaml) {
  auto definition = dsl::compile_graph_yaml(yaml);
  if (!definition) return std::unexpected(definition.error().message());
  return graph::write_graph_definition(*definition);
}

Outcome resolve_model(std::string_view tier, std::optional<std::string_view> available_json,
                      std::optional<std::string_view> override_json) {
  return llm::resolve_model(tier, available_json, override_json);
}

Outcome available_providers() { return llm::available_providers(); }

Outcome list_components() { return components::list_components(); }

Outcome list_prebuilt() { return agents::list_prebuilt(); }

Outcome run_component(std::string_view kind, std::string_view params_json,
                      std::string_view channels_json) {
  auto params = json::parse(params_json);
  if (!params) return std::unexpected("invalid params JSON: " + params.error().message());
  auto channels = json::parse(channels_json);
  if (!channels) return std::unexpected("invalid channels JSON: " + channels.error().message());
  // run_once takes the channels as a map, so a valid JSON array or scalar is still rejected here.
  json::Object* channel_map = channels->if_object();
  if (!channel_map) return std::unexpected(std::string("channels must be a JSON object"));
  auto handler = components::ComponentRegistry::build_handler(kind, *params);
  if (!handler) {
    return std::unexpected("component '" + std::string(kind) + "': " + handler.error().message());
  }
  // The handler is synchronous: the calling thread is the run's executor.
  runtime::NodeOutput output = run_once(*handler, std::move(*channel_map));
  // A failure the handler reports in its output becomes an error naming the kind, for example
  // "component 'x' failed: ...".
  if (output.error) {
    return std::unexpected("component '" + std::string(kind) + "' failed: " + *output.error);
  }
  // Only the handler's update is returned, as one serialized JSON value.
  return json::to_string(json::Value(std::move(output.update)));
}

Outcome run_prebuilt(std::string_view name, std::string_view input_json,
                     std::optional<std::string_view> options_json) {
  return agents::run_prebuilt(name, input_json, options_json);
}

}  // namespace quennal::py::core
