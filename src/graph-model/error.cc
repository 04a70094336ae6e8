/*
 * Writes validator findings as one compact JSON array, one object per finding holding its code's
 * name, its message and its path as an array of strings.
 */
#include "graph-model/error.h"

#include "json/writer.h"

namespace quennal::graph {

// Indexes the name table by the enum's value, so the table must list names in the enum's
// declaration order.
std::string_view name_of(ValidationErrorCode code) {
  return kValidationErrorCodeNames[static_cast<int>(code)];
}

std::string write_validation_errors(const std::vector<ValidationError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ',';
    json::ObjectWriter object(out);
    json::write_string(name_of(errors[i].code), object.key("code"));
    json::write_string(errors[i].message, object.key("message"));
    // The path is written by hand as a JSON array of strings; an empty path gives [].
    std::string& path = object.key("path");
    path += '[';
    for (std::size_t k = 0; k < errors[i].path.size(); ++k) {
      if (k > 0) path += ',';
      json::write_string(errors[i].path[k], path);
    }
    path += ']';
  }
  out += ']';
  return out;
}

}  // namespace quennal::graph
