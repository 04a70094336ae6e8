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
// no allocation per element, which dominates the cost on large graphs. Each
// slot keeps its text's hash, and a short text's bytes too, so a probe reads
// the text itself only for a long one whose hash agrees.
class StringSet {
 public:
  // At most two thirds full: short probes, and a table small enough to
  // stay in cache longer on large graphs.
  explicit StringSet(std::size_t expected)
      : slots_(std::bit_ceil(expected + expected / 2 + 2)), mask_(slots_.size() - 1) {}

  // True when text was not in the set yet.
  bool insert(std::string_view text) {
    const Slot key = slot_for(text);
    Slot& slot = slots_[find(key)];
    if (slot.data != nullptr) return false;
    slot = key;
    return true;
  }

  bool contains(std::string_view text) const {
    return slots_[find(slot_for(text))].data != nullptr;
  }

 private:
  static constexpr std::size_t kShort = 16;

  struct Slot {
    const char* data = nullptr;  // null marks an empty slot
    std::size_t size = 0;
    std::uint64_t hash = 0;
    std::uint64_t words[2] = {0, 0};  // a short text's bytes, zero past its end
  };

  static Slot slot_for(std::string_view text) {
    Slot slot{text.data() == nullptr ? "" : text.data(), text.size()};
    if (text.size() > kShort) {
      slot.hash = hash_text(text);
      return slot;
    }
    slot.words[0] = bytes::load_word(text, 0);
    slot.words[1] = bytes::load_word(text, 8);
    slot.hash = hash_short_text(slot.words[0], slot.words[1], text.size());
    return slot;
  }

  static bool same_text(const Slot& a, const Slot& b) {
    if (a.hash != b.hash || a.size != b.size) return false;
    if (a.size <= kShort) return a.words[0] == b.words[0] && a.words[1] == b.words[1];
    return std::string_view(a.data, a.size) == std::string_view(b.data, b.size);
  }

  // The slot holding key's text, or the empty slot where it would go.
  std::size_t find(const Slot& key) const {
    for (std::size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].data == nullptr || same_text(slots_[i], key)) return i;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_;
};

ValidationError finding(ValidationErrorCode code, std::string message, std::string_view subject) {
  return ValidationError{code, std::move(message), {std::string(subject)}};
}

}  // namespace

std::vector<ValidationError> validate_graph(const GraphOutline& outline) {
  std::vector<ValidationError> errors;
  StringSet node_ids(outline.node_ids.size());
  for (std::string_view id : outline.node_ids) {
    if (!node_ids.insert(id)) {
      errors.push_back(finding(ValidationErrorCode::kDuplicateNodeId,
                               "Duplicate node id " + quoted(id) + ".", id));
    }
  }

  StringSet edge_ids(outline.edges.size());
  for (const GraphOutline::Edge& edge : outline.edges) {
    const std::string_view id = edge.id;
    if (!edge_ids.insert(id)) {
      errors.push_back(finding(ValidationErrorCode::kDuplicateEdgeId,
                               "Duplicate edge id " + quoted(id) + ".", id));
    }
    for (std::string_view end : {edge.from, edge.to}) {
      if (!node_ids.contains(end)) {
        errors.push_back(
            finding(ValidationErrorCode::kInvalidEdgeReference,
                    "Edge " + quoted(id) + " references unknown node " + quoted(end) + ".", id));
      }
    }
    if (edge.type == EdgeType::kConditional && !edge.names_condition) {
      errors.push_back(
          finding(ValidationErrorCode::kInvalidConditionFormat,
                  "Conditional edge " + quoted(id) + " requires a non-empty named condition.", id));
    }
  }

  const std::string_view entry = outline.entry_node_id;
  if (!node_ids.contains(entry)) {
    errors.push_back(finding(ValidationErrorCode::kMissingEntryNode,
                             "Entry node " + quoted(entry) + " is not declared in the graph.",
                             entry));
  }
  return errors;
}

bool names_condition(std::string_view condition) {
  return !text::trim_white_space(condition).empty();
}

GraphOutline outline_of(const GraphDefinition& definition) {
  GraphOutline outline;
  outline.node_ids.reserve(definition.nodes.size());
  for (const NodeDefinition& node : definition.nodes) outline.node_ids.push_back(node.id.str());
  outline.edges.reserve(definition.edges.size());
  for (const EdgeDefinition& edge : definition.edges) {
    outline.edges.push_back({edge.id.str(), edge.from.str(), edge.to.str(), edge.type,
                             edge.condition && names_condition(*edge.condition)});
  }
  outline.entry_node_id = definition.entry_node_id.str();
  return outline;
}

std::vector<ValidationError> validate_graph(const GraphDefinition& definition) {
  return validate_graph(outline_of(definition));
}

}  // namespace quennal::graph
