/*
 * Builds component errors and renders their display text. The three factories fill only the fields
 * their code uses, leaving param and reason empty otherwise, and message() formats each code's
 * text from those fields.
 */
#include "components/error.h"

#include "base/excerpt.h"

namespace quennal::components {

ComponentError ComponentError::unknown_kind(std::string_view kind) {
  return ComponentError(Code::kUnknownKind, kind, {}, {});
}

ComponentError ComponentError::missing_param(std::string_view kind, std::string_view param) {
  return ComponentError(Code::kMissingParam, kind, param, {});
}

ComponentError ComponentError::invalid_param(std::string_view kind, std::string_view param,
                                             std::string_view reason) {
  return ComponentError(Code::kInvalidParam, kind, param, reason);
}

std::string ComponentError::message() const {
  switch (code_) {
    // Only the kind of an unknown kind is shortened with excerpt; the other messages use kind and
    // param as they stand.
    case Code::kUnknownKind: return "unknown component kind: " + excerpt(kind_);
    case Code::kMissingParam:
      return "component " + kind_ + ": missing required param `" + param_ + "`";
    case Code::kInvalidParam:
      return "component " + kind_ + ": param `" + param_ + "` is invalid: " + reason_;
  }
  // Reached only when code_ holds a value outside the enumerators.
  return {};
}

}  // namespace quennal::components
