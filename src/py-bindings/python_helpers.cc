/*
 * Stores the Python-side helpers that the package passes in through _use_python_helpers, and hands
 * them back to engine code on request. The registration function takes five required keyword-only
 * arguments, four of which must be types. It replaces each global slot with a new reference. The
 * accessors return the stored object borrowed, or nullptr with an internal fault set while the
 * package has not registered them yet. Calling _use_python_helpers again swaps in the new objects
 * and drops the old ones.
 */
#include "py-bindings/python_helpers.h"

#include "py-bindings/faults.h"
#include "py-bindings/type_slots.h"

namespace quennal::py {

namespace {

// Kept for the life of the process.
PyObject* g_run_outcome_type = nullptr;
PyObject* g_awaitable_runner = nullptr;
PyObject* g_command_type = nullptr;
PyObject* g_interrupt_type = nullptr;
PyObject* g_send_type = nullptr;

// Keeps a new reference to value in slot, dropping the one it held.
void keep(PyObject*& slot, PyObject* value) {
  // The new reference is taken before the old one is dropped, so passing the object already stored
  // cannot free it in between.
  Py_INCREF(value);
  PyObject* old = slot;
  slot = value;
  Py_XDECREF(old);
}

PyObject* use_python_helpers(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"run_outcome", "run_awaitable", "command",
                                   "interrupt",   "send",          nullptr};
  PyObject* run_outcome = nullptr;
  PyObject* run_awaitable = nullptr;
  PyObject* command = nullptr;
  PyObject* interrupt = nullptr;
  PyObject* send = nullptr;
  // The leading $ makes every argument keyword-only, and with no | all five are required. O!
  // checks run_outcome, command, interrupt and send against PyType_Type, while run_awaitable may
  // be any object.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "$O!OO!O!O!:_use_python_helpers",
                                   const_cast<char**>(keywords), &PyType_Type, &run_outcome,
                                   &run_awaitable, &PyType_Type, &command, &PyType_Type, &interrupt,
                                   &PyType_Type, &send)) {
    return nullptr;
  }
  keep(g_run_outcome_type, run_outcome);
  keep(g_awaitable_runner, run_awaitable);
  keep(g_command_type, command);
  keep(g_interrupt_type, interrupt);
  keep(g_send_type, send);
  Py_RETURN_NONE;
}

PyMethodDef kFunctions[] = {
    {"_use_python_helpers", with_keywords(use_python_helpers), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_python_helpers_function(PyObject* module) {
  return PyModule_AddFunctions(module, kFunctions) == 0;
}

namespace {

// Returns the helper unchanged, so a null result reaches the caller with the fault already set.
PyObject* handed_over(PyObject* helper) {
  if (helper == nullptr) {
    set_internal_fault("the quennal package has not handed over its Python helpers");
  }
  return helper;
}

}  // namespace

PyObject* run_outcome_type() { return handed_over(g_run_outcome_type); }

PyObject* awaitable_runner() { return handed_over(g_awaitable_runner); }

PyObject* command_type() { return handed_over(g_command_type); }

PyObject* interrupt_type() { return handed_over(g_interrupt_type); }

PyObject* send_type() { return handed_over(g_send_type); }

}  // namespace quennal::py
