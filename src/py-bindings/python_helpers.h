// The helpers the quennal package writes in Python, handed to the native
// module as the package loads (quennal._native._use_python_helpers).
#pragma once

#include <Python.h>

namespace quennal::py {

// Adds _use_python_helpers to the module.
bool add_python_helpers_function(PyObject* module);

// Each helper (borrowed), or nullptr with an InternalFault set while the
// package has not handed it over.
// The RunOutcome class.
PyObject* run_outcome_type();
// run_awaitable(awaitable): what awaiting it gives, run on the calling
// thread, for runs that no event loop awaits.
PyObject* awaitable_runner();
// The records a node function may return: Command, Interrupt and Send.
PyObject* command_type();
PyObject* interrupt_type();
PyObject* send_type();

}  // namespace quennal::py
