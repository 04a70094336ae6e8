#include "py-bindings/core.h"

#include "graph-model/error.h"
#include "graph-model/json_form.h"
#include "graph-model/validator.h"
#include "llm-gateway/model_policy.h"

namespace quennal::py::core {

namespace {

// Placeholder for an entry whose subsystem has not landed yet.
Outcome not_available(std::string_view name) {
  return std::unexpected(std::string(name) + " is not available yet");
}

}  // namespace

Outcome validate_graph_json(std::string_view definition_json) {
  auto definition = graph::read_graph_definition(definition_json);
  if (!definition) return std::unexpected("invalid graph JSON: " + definition.error().message());
  return graph::write_validation_errors(graph::validate_graph(*definition));
}

Outcome compile_graph_yaml(std::string_view) { return not_available("compile_graph_yaml"); }

Outcome resolve_model(std::string_view tier, std::optional<std::string_view> available_json,
                      std::optional<std::string_view> override_json) {
  return llm::resolve_model(tier, available_json, override_json);
}

Outcome available_providers() { return llm::available_providers(); }

Outcome list_components() { return not_available("list_components"); }

Outcome list_prebuilt() { return not_available("list_prebuilt"); }

Outcome run_component(std::string_view, std::string_view, std::string_view) {
  return not_available("run_component");
}

Outcome run_prebuilt(std::string_view, std::string_view, std::optional<std::string_view>) {
  return not_available("run_prebuilt");
}

}  // namespace quennal::py::core
