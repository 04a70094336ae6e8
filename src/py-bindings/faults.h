// The boundary between engine failures and Python exceptions: the one map
// from the engine's error kinds to quennal.Error and its subclasses, and the
// engine faults that become quennal.InternalFault.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "base/internal_fault.h"
#include "engine/core.h"
#include "engine/error.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

// Adds quennal.Error (a ValueError) and a subclass for each other kind of
// engine error, and quennal.InternalFault, the BaseException subtype for
// engine faults.
bool add_exception_types(PyObject* module);
// Raises the kind's class with message as its one argument.
void set_error(engine::ErrorKind kind, std::string_view message);
void set_error(const engine::Error& error);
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

// An entry operation's text as a str, or its error raised as its kind's class.
PyObject* to_python(const engine::Outcome& outcome);

// Runs work, an engine call that returns an engine::Outcome, without the
// interpreter lock, so that other Python threads run meanwhile, and gives
// what to_python makes of its outcome; faults as guard_faults maps them.
template <typename Work>
PyObject* run_released(Work&& work) {
  return guard_faults([&]() -> PyObject* {
    std::optional<engine::Outcome> outcome;
    {
      ReleasedGil released;
      outcome = work();
    }
    if (PyErr_Occurred() != nullptr) return nullptr;  // a signal handler raised during a wait
    return to_python(*outcome);
  });
}

}  // namespace quennal::py
