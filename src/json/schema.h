// Checks a JSON value against a JSON Schema, for the keywords answers are
// usually described with: type, enum, const, properties, required,
// additionalProperties, items, minItems, maxItems, minLength, maxLength,
// minimum, maximum, anyOf. Other keywords are not checked. A schema that is
// not an object (or true) accepts everything but false, which accepts nothing.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace quennal::json {

// Why the value does not fit, naming where ("$.items[2]: expected a string,
// got a number"); nullopt when it fits. Work is linear in the size of the
// value times the depth of the schema.
std::optional<std::string> schema_misfit(const Value& value, const Value& schema);

// Why the schema cannot check answers, naming where ("$.properties.km: ..."):
// a "type" that is not one of the seven JSON type names (array, boolean,
// integer, null, number, object, string) or a non-empty list of them, in the
// schema or any schema inside it that schema_misfit reads (properties,
// additionalProperties, items, anyOf). nullopt when there is none. Work is
// linear in the size of the schema.
std::optional<std::string> schema_fault(const Value& schema);

// A small value that fits the schema, made from its keywords (const, the
// first enum entry or anyOf option that fits, the required keys, the fewest
// items and characters allowed, 0 moved inside the bounds); nullopt when
// none is found that way or it would pass a fixed size. Work is linear in
// the size of the schema and of that bound.
std::optional<Value> schema_example(const Value& schema);

}  // namespace quennal::json
