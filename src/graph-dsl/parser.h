// Builds the syntax tree from a DSL document already read into a JSON value.
// Reading is lenient: a missing key, or a value of the wrong kind, takes the
// key's default; content is checked later by the validators.
#pragma once

#include <optional>
#include <string_view>

#include "graph-dsl/ast.h"
#include "json/value.h"

namespace quennal::dsl {

// Never fails. Every location in the tree is (file, 1, 1). The tree takes
// the document's strings and values instead of copying them.
GraphAst build_graph_ast(json::Value document, std::string_view file);

// Exactly three dot-separated parts, each one or more ASCII digits.
bool is_valid_semver(std::string_view version);

// "name@version" with surrounding white space ignored, a non-empty name and
// a valid semantic version; otherwise none.
std::optional<VersionedRef> parse_versioned_ref(std::string_view text);

}  // namespace quennal::dsl
