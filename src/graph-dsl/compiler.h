// Compiles a graph DSL document into a validated graph definition: read the
// YAML, build the tree, run the DSL checks, transform, run the structural
// validator. The first stage that fails ends the compilation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph-dsl/validator.h"
#include "graph-model/definition.h"
#include "graph-model/error.h"

namespace quennal::dsl {

// The file name every location of a compiled document carries.
inline constexpr std::string_view kDocumentFileName = "graph.yaml";

struct DslError {
  struct Parse {
    std::string reader_message;
  };
  struct Validation {
    std::vector<Diagnostic> errors;  // error severity only, in validator order
  };
  struct Structural {
    std::vector<graph::ValidationError> errors;
  };

  std::variant<Parse, Validation, Structural> detail;

  // "failed to parse graph YAML: …", "graph DSL validation failed: …" or
  // "graph structural validation failed: …".
  std::string message() const;
};

std::expected<graph::GraphDefinition, DslError> compile_graph_yaml(std::string_view yaml);

}  // namespace quennal::dsl
