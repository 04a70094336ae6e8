// Findings of the structural validator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quennal::graph {

enum class ValidationErrorCode {
  kDuplicateNodeId,
  kDuplicateEdgeId,
  kMissingEntryNode,
  kInvalidEdgeReference,
  kInvalidConditionFormat,
};

inline constexpr std::string_view kValidationErrorCodeNames[] = {
    "DUPLICATE_NODE_ID", "DUPLICATE_EDGE_ID", "MISSING_ENTRY_NODE", "INVALID_EDGE_REFERENCE",
    "INVALID_CONDITION_FORMAT"};

std::string_view name_of(ValidationErrorCode code);

struct ValidationError {
  ValidationErrorCode code;
  std::string message;
  std::vector<std::string> path;  // one element: the identifier the check names

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// A JSON array of {"code","message","path"} objects, keys in that order.
std::string write_validation_errors(const std::vector<ValidationError>& errors);

}  // namespace quennal::graph
