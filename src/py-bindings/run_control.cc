/*
 * Defines _RunControl, a Python object that lets a caller cancel a run and supplies the callable
 * that awaits results for it. Each instance owns a heap-held shared_ptr to a fresh CancelToken and
 * registers itself in a process-wide map keyed by that token; dealloc removes it again.
 * run_control_token hands the token to the engine. resolve_awaitable maps the current thread's
 * token, through origin(), back to its control. An awaitable a node returned is then awaited by
 * that control's awaiter, or by the package's runner when none matches.
 */
#include "py-bindings/run_control.h"

#include <unordered_map>

#include "py-bindings/python_helpers.h"
#include "py-bindings/type_slots.h"

namespace quennal::py {

namespace {

struct RunControlObject {
  // The struct is raw Python memory with no constructor run, so the shared_ptr lives on the heap.
  // Engine code holds copies of it, taken through run_control_token, that may outlive the object.
  PyObject_HEAD std::shared_ptr<CancelToken>* token;
  PyObject* awaiter;
};

PyObject* g_run_control_type = nullptr;

// The controls alive, by their tokens, so that a thread that works for a run
// finds its awaiter from its current token. Guarded by the interpreter lock.
std::unordered_map<const CancelToken*, RunControlObject*>& controls() {
  // The map is never freed, so it is not destroyed at process exit while controls may still be
  // deallocated.
  static auto* by_token = new std::unordered_map<const CancelToken*, RunControlObject*>();
  return *by_token;
}

PyObject* run_control_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"awaiter", nullptr};
  PyObject* awaiter = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_RunControl", const_cast<char**>(keywords),
                                   &awaiter)) {
    return nullptr;
  }
  if (!PyCallable_Check(awaiter)) {
    PyErr_SetString(PyExc_TypeError, "awaiter must be a callable");
    return nullptr;
  }
  // The token is made before allocation; if PyType_GenericAlloc fails, the unique_ptr frees it.
  auto token = std::make_unique<std::shared_ptr<CancelToken>>(std::make_shared<CancelToken>());
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* control = reinterpret_cast<RunControlObject*>(self);
  control->token = token.release();
  control->awaiter = Py_NewRef(awaiter);
  // The key is the raw CancelToken address, which stays fixed while this control holds its
  // shared_ptr.
  controls().emplace(control->token->get(), control);
  return self;
}

void run_control_dealloc(PyObject* self) {
  auto* control = reinterpret_cast<RunControlObject*>(self);
  if (control->token != nullptr) {
    // The entry is erased before the holder is deleted, so the map never keeps a control that is
    // gone.
    controls().erase(control->token->get());
    delete control->token;
  }
  Py_XDECREF(control->awaiter);
  free_instance(self);
}

PyObject* run_control_cancel(PyObject* self, PyObject*) {
  (*reinterpret_cast<RunControlObject*>(self)->token)->cancel();
  Py_RETURN_NONE;
}

PyObject* run_control_cancelled(PyObject* self, void*) {
  return PyBool_FromLong((*reinterpret_cast<RunControlObject*>(self)->token)->cancelled());
}

PyMethodDef kRunControlMethods[] = {
    {"cancel", run_control_cancel, METH_NOARGS,
     "Stops the run: before its next step, and at once in its network waits."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kRunControlGetters[] = {
    {"cancelled", run_control_cancelled, nullptr, "Whether cancel() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRunControlSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(run_control_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(run_control_dealloc)},
    {Py_tp_methods, kRunControlMethods},
    {Py_tp_getset, kRunControlGetters},
    {0, nullptr},
};

PyType_Spec kRunControlSpec = {"quennal._RunControl", sizeof(RunControlObject), 0,
                               Py_TPFLAGS_DEFAULT, kRunControlSlots};

bool is_awaitable(PyObject* object) {
  return PyType_GetSlot(Py_TYPE(object), Py_am_await) != nullptr;
}

}  // namespace

bool add_run_control_type(PyObject* module) {
  // This keeps a strong reference in the global, in addition to the one PyModule_AddObjectRef
  // gives the module.
  g_run_control_type = PyType_FromSpec(&kRunControlSpec);  // kept for the life of the process
  return g_run_control_type != nullptr &&
         PyModule_AddObjectRef(module, "_RunControl", g_run_control_type) == 0;
}

std::optional<std::shared_ptr<const CancelToken>> run_control_token(PyObject* control) {
  // None means no control and yields an empty shared_ptr, unlike nullopt, which means a TypeError
  // is set.
  if (control == Py_None) return nullptr;
  if (!PyObject_TypeCheck(control, reinterpret_cast<PyTypeObject*>(g_run_control_type))) {
    PyErr_SetString(PyExc_TypeError, "_control must be a quennal._native._RunControl");
    return std::nullopt;
  }
  return *reinterpret_cast<RunControlObject*>(control)->token;
}

PyRef resolve_awaitable(PyRef result) {
  // Null results and non-awaitables pass through unchanged; an object counts as awaitable when its
  // type fills the am_await slot.
  if (!result || !is_awaitable(result.get())) return result;
  PyObject* awaiter = awaitable_runner();
  // Threads of the run watch a token made under the caller's, which names
  // the caller's event loop.
  const CancelToken* current = current_cancel_token();
  // With no current token the lookup uses nullptr and finds no control, so the package's
  // run_awaitable is used.
  auto found = controls().find(current != nullptr ? &current->origin() : nullptr);
  if (found != controls().end()) awaiter = found->second->awaiter;
  // The awaiter is null only when nothing matched and awaitable_runner set its fault, so the empty
  // PyRef carries that error.
  if (awaiter == nullptr) return PyRef();
  return PyRef::steal(PyObject_CallFunctionObjArgs(awaiter, result.get(), nullptr));
}

}  // namespace quennal::py
