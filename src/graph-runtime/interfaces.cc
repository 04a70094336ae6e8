#include "graph-runtime/interfaces.h"

namespace quennal::runtime {

NodeHandler sync_handler(std::function<UpdateMap(const GraphState&)> function) {
  return std::make_shared<const std::function<NodeOutput(GraphState)>>(
      [function = std::move(function)](GraphState state) {
        return NodeOutput::from_update(function(state));
      });
}

}  // namespace quennal::runtime
