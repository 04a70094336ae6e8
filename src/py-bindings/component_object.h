// quennal.Component: one built-in component, built once and run any number
// of times (a retriever keeps its index between runs).
#pragma once

#include <Python.h>

namespace quennal::py {

bool add_component_type(PyObject* module);

}  // namespace quennal::py
