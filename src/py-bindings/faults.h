// The boundary between engine failures and Python exceptions: the one map
// from the engine's error kinds to quennal.Error and its subclasses, and the
// engine faults that become quennal.InternalFault.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string_view>

#include "base/internal_fault.h"
#include "graph-runtime/interfaces.h"
#include "graph-runtime/runtime.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

// The Python classes of failures the engine reports; every one is a
// quennal.Error, which is a ValueError.
enum class ErrorClass {
  kError,               // quennal.Error itself
  kInvalidGraph,        // quennal.InvalidGraph
  kRunError,            // quennal.RunError: a run ended without a final state
  kCheckpointConflict,  // quennal.CheckpointConflict
  kThreadBusy,          // quennal.ThreadBusy
  kStoreUnavailable,    // quennal.StoreUnavailable
};
ErrorClass error_class(runtime::RuntimeError::Kind kind);
ErrorClass error_class(runtime::StoreError::Kind kind);

// Adds quennal.Error and its subclasses, and quennal.InternalFault, the
// BaseException subtype for engine faults.
bool add_exception_types(PyObject* module);
// Raises the class with message as its one argument.
void set_error(ErrorClass error_class, std::string_view message);
void set_internal_fault(const char* message);

// Runs work (which returns a new reference, or nullptr with an exception
// set) and turns whatever escapes it into a Python exception: a Python
// exception that ended a run is raised again, an engine fault becomes InternalFault,
// exhausted memory MemoryError. The caller holds the lock.
template <typename Work>
PyObject* guard_faults(Work&& work) {
  try {
    return work();
  } catch (PythonException& pending) {
    pending.restore();
  } catch (const InternalFault& fault) {
    set_internal_fault(fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    set_internal_fault(fault.what());
  }
  return nullptr;
}

}  // namespace quennal::py
