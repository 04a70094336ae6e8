// Pictures for Python: quennal.render_graph, the outcome of a Graph run
// (quennal.RunOutcome, a dict of the package's that displays its path), and
// the display hooks of quennal.Graph. Notebooks show both as Mermaid
// pictures, terminals as text.
#pragma once

#include <Python.h>

#include "graph-runtime/run_picture.h"

namespace quennal::py {

// Adds render_graph, outside __all__, and _draw_run(graph, path, format),
// which RunOutcome.path calls. False with a Python error set on failure.
bool add_render_function(PyObject* module);

// A RunOutcome of the fields (a dict, stolen; may be null with an error
// set) and the run's path, drawn over the graph's definition on demand.
// Its class is the one the package handed over.
PyObject* run_outcome(PyObject* graph, PyObject* fields, runtime::RunPath path);

// quennal.Graph's repr and notebook display.
PyObject* graph_repr(PyObject* self);
PyObject* graph_repr_markdown(PyObject* self, PyObject*);
PyObject* graph_repr_mimebundle(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quennal::py
