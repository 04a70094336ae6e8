// The entry operations behind the module's functions: UTF-8 text in, a
// result text or an error out. Python raises an error's text unchanged, as
// the quennal.Error subclass of its kind.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace quennal::engine {

using Outcome = std::expected<std::string, Error>;

Outcome validate_graph_json(std::string_view definition_json);
Outcome compile_graph_yaml(std::string_view yaml);
Outcome resolve_model(std::string_view tier, std::optional<std::string_view> available_json,
                      std::optional<std::string_view> override_json);
Outcome available_providers();
Outcome list_components();
Outcome list_prebuilt();
Outcome run_component(std::string_view kind, std::string_view params_json,
                      std::string_view channels_json);
Outcome run_prebuilt(std::string_view name, std::string_view input_json,
                     std::optional<std::string_view> options_json);

}  // namespace quennal::engine
