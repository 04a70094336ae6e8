// The field predicate of the filtering and routing kinds: an operator
// spelled in parameters, and whether a value found at a path stands in it
// to an expected value.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"

namespace quennal::components {

// The operators of the field predicate.
enum class FieldOp { kEquals, kNotEquals, kContains, kGt, kGte, kLt, kLte, kExists, kAbsent };

// The operator spelled exactly so, or nullopt.
std::optional<FieldOp> parse_field_op(std::string_view name);

// Whether found (nullptr when the path was not found) stands in relation op
// to expected. Texts compare as value_to_text, numbers as doubles.
bool field_matches(FieldOp op, const json::Value* found, const json::Value& expected);

}  // namespace quennal::components
