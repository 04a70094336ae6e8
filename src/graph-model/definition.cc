/*
 * Maps each enumerator to its JSON name by indexing the matching table with the enumerator's
 * value, so each table must list its names in declaration order.
 */
#include "graph-model/definition.h"

namespace quennal::graph {

std::string_view name_of(NodeType type) { return kNodeTypeNames[static_cast<int>(type)]; }
std::string_view name_of(EdgeType type) { return kEdgeTypeNames[static_cast<int>(type)]; }
std::string_view name_of(ChannelReducer reducer) {
  return kChannelReducerNames[static_cast<int>(reducer)];
}
std::string_view name_of(GraphStatus status) { return kGraphStatusNames[static_cast<int>(status)]; }

}  // namespace quennal::graph
