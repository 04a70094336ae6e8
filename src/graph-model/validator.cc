#include "graph-model/validator.h"

#include <bit>
#include <string_view>
#include <vector>

#include "base/excerpt.h"
#include "base/hash.h"
#include "text/unicode.h"

namespace quennal::graph {

namespace {

// An insert-only set of borrowed strings with open addressing, sized once:
// no allocation per element, which dominates the cost on large graphs.
class StringSet {
 public:
  explicit StringSet(std::size_t expected)
      : slots_(std::bit_ceil(expected * 2 + 2)), mask_(slots_.size() - 1) {}

  // True when text was not in the set yet.
  bool insert(std::string_view text) {
    std::size_t i = slot_of(text);
    if (slots_[i].data != nullptr) return false;
    slots_[i].data = text.data() == nullptr ? "" : text.data();
    slots_[i].size = text.size();
    return true;
  }

  bool contains(std::string_view text) const { return slots_[slot_of(text)].data != nullptr; }

 private:
  struct Slot {
    const char* data = nullptr;  // null marks an empty slot
    std::size_t size = 0;
  };

  // The slot holding text, or the empty slot where it would go.
  std::size_t slot_of(std::string_view text) const {
    std::size_t i = hash_text(text) & mask_;
    while (slots_[i].data != nullptr && std::string_view(slots_[i].data, slots_[i].size) != text) {
      i = (i + 1) & mask_;
    }
    return i;
  }

  std::vector<Slot> slots_;
  std::size_t mask_;
};

ValidationError finding(ValidationErrorCode code, std::string message, const std::string& subject) {
  return ValidationError{code, std::move(message), {subject}};
}

std::string quoted(std::string_view id) { return "'" + excerpt(id) + "'"; }

bool names_a_condition(const EdgeDefinition& edge) {
  return edge.condition && !text::trim_white_space(*edge.condition).empty();
}

}  // namespace

std::vector<ValidationError> validate_graph(const GraphDefinition& definition) {
  std::vector<ValidationError> errors;
  StringSet node_ids(definition.nodes.size());
  for (const NodeDefinition& node : definition.nodes) {
    if (!node_ids.insert(node.id.str())) {
      errors.push_back(finding(ValidationErrorCode::kDuplicateNodeId,
                               "Duplicate node id " + quoted(node.id.str()) + ".", node.id.str()));
    }
  }

  StringSet edge_ids(definition.edges.size());
  for (const EdgeDefinition& edge : definition.edges) {
    const std::string& id = edge.id.str();
    if (!edge_ids.insert(id)) {
      errors.push_back(finding(ValidationErrorCode::kDuplicateEdgeId,
                               "Duplicate edge id " + quoted(id) + ".", id));
    }
    for (const NodeId* end : {&edge.from, &edge.to}) {
      if (!node_ids.contains(end->str())) {
        errors.push_back(finding(ValidationErrorCode::kInvalidEdgeReference,
                                 "Edge " + quoted(id) + " references unknown node " +
                                     quoted(end->str()) + ".",
                                 id));
      }
    }
    if (edge.type == EdgeType::kConditional && !names_a_condition(edge)) {
      errors.push_back(finding(ValidationErrorCode::kInvalidConditionFormat,
                               "Conditional edge " + quoted(id) +
                                   " requires a non-empty named condition.",
                               id));
    }
  }

  const std::string& entry = definition.entry_node_id.str();
  if (!node_ids.contains(entry)) {
    errors.push_back(finding(ValidationErrorCode::kMissingEntryNode,
                             "Entry node " + quoted(entry) + " is not declared in the graph.",
                             entry));
  }
  return errors;
}

}  // namespace quennal::graph
