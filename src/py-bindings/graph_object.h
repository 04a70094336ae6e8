// quennal.Graph: a user's graph with its nodes bound to components, agents
// and Python functions, built once and run any number of times.
#pragma once

#include <Python.h>

namespace quennal::py {

bool add_graph_type(PyObject* module);

}  // namespace quennal::py
