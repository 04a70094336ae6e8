// quennal.render_graph: pictures of graph definitions for Python.
#pragma once

#include <Python.h>

namespace quennal::py {

// Adds render_graph to the module, outside __all__. Call after the module's
// InternalFault exists. False with a Python error set on failure.
bool add_render_function(PyObject* module);

}  // namespace quennal::py
