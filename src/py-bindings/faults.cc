#include "py-bindings/faults.h"

namespace quennal::py {

namespace {

PyObject* g_internal_fault = nullptr;

}  // namespace

bool add_internal_fault(PyObject* module) {
  g_internal_fault = PyErr_NewExceptionWithDoc(
      "quennal.InternalFault",
      "A fault inside the engine that aborted the call (a broken lock, an executor that\n"
      "could not be built). Derives from BaseException, so `except Exception` does not\n"
      "catch it.",
      PyExc_BaseException, nullptr);
  if (g_internal_fault != nullptr &&
      PyModule_AddObjectRef(module, "InternalFault", g_internal_fault) == 0) {
    return true;
  }
  Py_CLEAR(g_internal_fault);
  return false;
}

void set_internal_fault(const char* message) { PyErr_SetString(g_internal_fault, message); }

}  // namespace quennal::py
