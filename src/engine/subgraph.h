// How a graph run as a node of another (its subgraph) exchanges channels
// with it. The node's inputMapping names, for each parent channel the child
// takes, the child channel it fills; its outputMapping names, for each child
// channel the parent takes, the parent channel it updates. Without a
// mapping, the channels both graphs declare pass under their own names.
#pragma once

#include "graph-model/definition.h"
#include "graph-runtime/channels.h"
#include "json/value.h"

namespace quennal::engine {

// The child's channels from the parent's (or the part of a resume's update
// meant for the child from the parent's update): those inputMapping names,
// renamed, else those the child declares.
json::Object subgraph_input(const graph::NodeDefinition& node, const graph::GraphDefinition& child,
                            const json::Object& parent_channels);

// The parent's update from the child's final channels: those outputMapping
// names, renamed, else those the parent declares. given is what the child
// was given (child names): a value the child left as given updates nothing,
// and a list it extended, into a parent channel that appends, updates it
// with what was added alone.
runtime::UpdateMap subgraph_output(const graph::NodeDefinition& node,
                                   const graph::GraphDefinition& parent,
                                   const runtime::Reducers& parent_reducers,
                                   const json::Object& given, const json::Object& final_channels);

}  // namespace quennal::engine
