/*
 * Parses field-operator names and tests a found value against an expected one. parse_field_op maps
 * a name to its position in a name table, and field_matches then dispatches on the operator.
 */
#include "components/field_predicate.h"

#include <array>
#include <functional>
#include <string>

#include "base/search.h"
#include "components/values.h"

namespace quennal::components {

namespace {

// The order must match the FieldOp enumerators, because parse_field_op casts the index straight to
// FieldOp.
constexpr std::array<std::string_view, 9> kFieldOpNames = {
    "equals", "notEquals", "contains", "gt", "gte", "lt", "lte", "exists", "absent"};

// Compares two numbers; false unless both are numbers.
template <typename Compare>
bool compare_numbers(const json::Value* found, const json::Value& expected, Compare compare) {
  if (!found || !found->is_number() || !expected.is_number()) return false;
  // Both values are known to be numbers at this point, so the optionals from as_f64 are
  // dereferenced.
  return compare(*found->as_f64(), *expected.as_f64());
}

}  // namespace

std::optional<FieldOp> parse_field_op(std::string_view name) {
  for (std::size_t i = 0; i < kFieldOpNames.size(); ++i) {
    // For example, "gte" sits at index 4 and yields kGte; the match is exact and case-sensitive.
    if (kFieldOpNames[i] == name) return static_cast<FieldOp>(i);
  }
  return std::nullopt;
}

bool field_matches(FieldOp op, const json::Value* found, const json::Value& expected) {
  switch (op) {
    // Values compare by value_to_text, so a string equals a number whose JSON text it spells.
    case FieldOp::kEquals: return found && value_to_text(*found) == value_to_text(expected);
    // A missing field counts as not equal.
    case FieldOp::kNotEquals: return !found || value_to_text(*found) != value_to_text(expected);
    case FieldOp::kContains:
      return found &&
             find_literal(value_to_text(*found), value_to_text(expected)) != std::string::npos;
    case FieldOp::kGt: return compare_numbers(found, expected, std::greater<double>());
    case FieldOp::kGte: return compare_numbers(found, expected, std::greater_equal<double>());
    case FieldOp::kLt: return compare_numbers(found, expected, std::less<double>());
    case FieldOp::kLte: return compare_numbers(found, expected, std::less_equal<double>());
    case FieldOp::kExists: return found != nullptr;
    case FieldOp::kAbsent: return found == nullptr;
  }
  return false;
}

}  // namespace quennal::components
