// Reads one YAML document into a JSON value.
//
// Mappings become objects (keys sorted; a repeated key keeps the later
// entry), sequences become arrays, aliases are resolved by copying the
// anchored value. Plain scalars are typed by the YAML 1.2 core schema:
// null, booleans, integers (non-negative ones unsigned, integers beyond 64
// bits as floats), floats including .inf and .nan. Quoted and block scalars,
// and scalars tagged !!str or !, are strings. Mapping keys must be scalars
// and are taken as their text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quennal::dsl {

// Collections nest at most this deep.
inline constexpr int kMaxYamlDepth = 128;
// Values that aliases may copy into one document, in all; bounds alias bombs.
inline constexpr std::size_t kMaxAliasedValues = 1'000'000;

// The value of the text's only document, or a one-line error ending with
// " at line L column C" where the input gives a position.
std::expected<json::Value, std::string> read_yaml(std::string_view text);

// The core-schema value of a plain scalar's text.
json::Value plain_scalar_value(std::string_view text);

}  // namespace quennal::dsl
