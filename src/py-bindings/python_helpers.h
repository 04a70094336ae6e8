// The helpers the quennal package writes in Python, handed to the native
// module as the package loads (quennal._native._use_python_helpers).
#pragma once

#include <Python.h>

namespace quennal::py {

// Adds _use_python_helpers to the module.
bool add_python_helpers_function(PyObject* module);

// The RunOutcome class (borrowed); nullptr with an InternalFault set while
// the package has not handed it over.
PyObject* run_outcome_type();

}  // namespace quennal::py
