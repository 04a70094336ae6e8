/*
 * Renders a source location as "file:line:column" text.
 */
#include "graph-dsl/ast.h"

namespace quennal::dsl {

std::string to_string(const Loc& loc) {
  return loc.file + ":" + std::to_string(loc.line) + ":" + std::to_string(loc.column);
}

}  // namespace quennal::dsl
