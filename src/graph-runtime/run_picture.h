// The path a run took, drawn over the picture of its graph: the nodes that
// ran with their steps and attempts, the fan-out branches, the arrows taken,
// and where the run stopped and why.
#pragma once

#include <span>
#include <string>

#include "graph-model/picture.h"
#include "graph-model/types.h"
#include "graph-runtime/types.h"

namespace quennal::runtime {

// Events are a run's in emission order; events of other runs (a run id other
// than the first event's) are left out. A run without a final event is drawn
// as far as it got.
graph::Picture run_picture(const graph::GraphDefinition& definition,
                           std::span<const RunEvent> events);

std::string draw_run(const graph::GraphDefinition& definition, std::span<const RunEvent> events,
                     graph::PictureFormat format);

}  // namespace quennal::runtime
