// Reads one YAML document into a JSON value.
//
// Mappings become objects (keys sorted; a repeated key keeps the later
// entry), sequences become arrays, and each alias is built afresh from the
// anchored node. Plain scalars are typed by the YAML 1.2 core schema: null,
// booleans, integers (non-negative ones unsigned, integers beyond 64 bits as
// floats), floats including .inf and .nan. Quoted and block scalars, and
// scalars tagged !!str or !, are strings; other tags are ignored. Mapping
// keys must be scalars and are taken as their text ("" for an empty key).
// Directives other than %YAML and %TAG are ignored. The text is read as
// YAML 1.2 says, by the engine's own scanner and parser (parser.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "yaml/limits.h"

namespace quennal::yaml {

// The value of the text's only document, or a one-line error ending with
// " at line L column C" where the input gives a position. A text longer than
// kMaxYamlBytes is refused whole.
std::expected<json::Value, std::string> read_yaml(std::string_view text);

// The core-schema value of a plain scalar's text.
json::Value plain_scalar_value(std::string_view text);

}  // namespace quennal::yaml
