// The component kinds and the one way to build their handlers.
#pragma once

#include <span>
#include <string_view>

#include "components/params.h"
#include "json/value.h"

namespace quennal::components {

class ComponentRegistry {
 public:
  // Checks params for kind and returns its handler, or the first problem:
  // an unknown kind (compared byte for byte) reads no parameter at all.
  static BuildResult build_handler(std::string_view kind, const json::Value& params);
};

// The 28 kind names, in catalogue order.
std::span<const std::string_view> kind_names();

}  // namespace quennal::components
