// The boundary between engine faults and Python exceptions.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "base/internal_fault.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

// Adds quennal.InternalFault, the BaseException subtype for engine faults.
bool add_internal_fault(PyObject* module);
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
