// quennal.Graph: a user's graph with its nodes bound to components, agents
// and Python functions, built once and run any number of times.
#pragma once

#include <Python.h>

#include "graph-model/definition.h"
#include "graph-runtime/run_picture.h"

namespace quennal::py {

bool add_graph_type(PyObject* module);

// The definition of a quennal.Graph; nullptr for any other object.
const graph::GraphDefinition* graph_definition(PyObject* object);

// A path of a run of the graph (a quennal.Graph), with the steps its thread
// took before the run in front, read from the graph's store; the run's own
// steps alone when the store cannot be read. Needs no interpreter lock.
runtime::RunPath whole_path(PyObject* graph, runtime::RunPath path);

}  // namespace quennal::py
