// The error of building a component handler: its message() is the display
// text.
#pragma once

#include <string>
#include <string_view>

namespace quennal::components {

class ComponentError {
 public:
  enum class Code {
    kUnknownKind,   // "unknown component kind: {kind}"
    kMissingParam,  // "component {kind}: missing required param `{param}`"
    kInvalidParam,  // "component {kind}: param `{param}` is invalid: {reason}"
  };

  static ComponentError unknown_kind(std::string_view kind);
  static ComponentError missing_param(std::string_view kind, std::string_view param);
  static ComponentError invalid_param(std::string_view kind, std::string_view param,
                                      std::string_view reason);

  Code code() const { return code_; }
  const std::string& kind() const { return kind_; }
  const std::string& param() const { return param_; }    // empty unless a param error
  const std::string& reason() const { return reason_; }  // empty unless kInvalidParam
  std::string message() const;

  friend bool operator==(const ComponentError&, const ComponentError&) = default;

 private:
  ComponentError(Code code, std::string_view kind, std::string_view param, std::string_view reason)
      : code_(code), kind_(kind), param_(param), reason_(reason) {}

  Code code_;
  std::string kind_;
  std::string param_;
  std::string reason_;
};

}  // namespace quennal::components
