// quennal.Graph: a user's graph with its nodes bound to components, agents
// and Python functions, built once and run any number of times.
#pragma once

#include <Python.h>

#include "graph-model/definition.h"

namespace quennal::py {

bool add_graph_type(PyObject* module);

// The definition of a quennal.Graph; nullptr for any other object.
const graph::GraphDefinition* graph_definition(PyObject* object);

}  // namespace quennal::py
