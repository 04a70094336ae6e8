/*
 * Compiles graph YAML text into a graph definition in four stages, each of which can end the
 * compilation with its own DslError case: reading, DSL checks on the syntax tree, transformation,
 * then the structural validator on the definition. It also renders a DslError as one message line,
 * whichever stage produced it.
 */
#include "graph-dsl/compiler.h"

#include <utility>

#include "graph-dsl/parser.h"
#include "graph-dsl/transformer.h"
#include "graph-model/validator.h"
#include "yaml/reader.h"

namespace quennal::dsl {

std::expected<graph::GraphDefinition, DslError> compile_graph_yaml(std::string_view yaml) {
  auto document = yaml::read_yaml(yaml);
  // The reader's message is the only detail kept, so a YAML syntax fault carries no Loc.
  if (!document) return std::unexpected(DslError{DslError::Parse{std::move(document.error())}});

  GraphAst tree = build_graph_ast(std::move(*document), kDocumentFileName);
  std::vector<Diagnostic> errors = validate_graph_ast(tree);
  // Findings below error severity are dropped here and reported nowhere; only errors stop the
  // compilation.
  std::erase_if(errors,
                [](const Diagnostic& finding) { return finding.severity != Severity::kError; });
  if (!errors.empty()) return std::unexpected(DslError{DslError::Validation{std::move(errors)}});

  graph::GraphDefinition definition = transform_graph(std::move(tree));
  // A tree that passed the DSL checks can still fail here, because these checks run on the
  // transformed definition.
  if (auto faults = graph::validate_graph(definition); !faults.empty()) {
    return std::unexpected(DslError{DslError::Structural{std::move(faults)}});
  }
  return definition;
}

namespace {

// The items rendered by `render`, joined with "; ".
template <typename Item, typename Render>
std::string joined(const std::vector<Item>& items, Render render) {
  std::string out;
  for (const Item& item : items) {
    // The separator goes only between items, so an empty list renders as "" and the message ends
    // right after its colon.
    if (!out.empty()) out += "; ";
    out += render(item);
  }
  return out;
}

}  // namespace

std::string DslError::message() const {
  struct Display {
    std::string operator()(const Parse& parse) const {
      return "failed to parse graph YAML: " + parse.reader_message;
    }
    std::string operator()(const Validation& validation) const {
      return "graph DSL validation failed: " +
             joined(validation.errors, [](const Diagnostic& diagnostic) {
               // Each diagnostic is followed by its location; every location from
               // compile_graph_yaml names kDocumentFileName.
               return diagnostic.message + " (" + to_string(diagnostic.location) + ")";
             });
    }
    std::string operator()(const Structural& structural) const {
      return "graph structural validation failed: " +
             joined(structural.errors,
                    [](const graph::ValidationError& error) { return error.message; });
    }
  };
  // Display has one overload per DslError case, so the visit picks the prefix of the stage that
  // failed.
  return std::visit(Display{}, detail);
}

}  // namespace quennal::dsl
