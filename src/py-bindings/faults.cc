/*
 * Creates the exception classes the module exports and raises them for engine failures.
 * kErrorTypes rows follow engine::ErrorKind order, so set_error finds a class by casting the kind
 * to an index into g_errors. add_exception_types must run before set_error or set_internal_fault,
 * because until then g_errors and g_internal_fault hold null. quennal.Error derives from
 * ValueError and every other row derives from it, while InternalFault derives from BaseException.
 */
#include "py-bindings/faults.h"

#include <array>
#include <cstddef>
#include <string>

#include "py-bindings/convert.h"

namespace quennal::py {

namespace {

// One row per exported class: the short attribute name and its docstring, with "quennal." added to
// the name when the class is made.
struct ErrorType {
  const char* name;  // the attribute of the module
  const char* doc;
};

// In ErrorKind order; the first is the base of the others.
constexpr std::array<ErrorType, 9> kErrorTypes{{
    {"Error",
     "A failure the engine reports, with the engine's text as its one argument. A\n"
     "subclass of ValueError, so `except ValueError` catches it too."},
    {"InvalidGraph",
     "A graph definition, its DSL text or its bindings cannot make a graph; the\n"
     "text lists every problem found."},
    {"ComponentError",
     "A component cannot be built from its kind and parameters, or failed when\n"
     "run on its own."},
    {"RunError",
     "A run ended without a final state: a node that is not declared or has no\n"
     "handler, or the recursion limit."},
    {"CheckpointConflict",
     "Another writer continued the thread from the same checkpoint first, or took\n"
     "the thread from this worker once its lease lapsed; the thread keeps one\n"
     "consistent history."},
    {"ThreadBusy",
     "Another live worker is running the thread; nothing was run. Try again once\n"
     "it is done, or once its lease has expired after a crash."},
    {"StoreUnavailable",
     "The checkpoint store could not be reached or failed; what it committed\n"
     "before stays."},
    {"CheckpointNotFound",
     "The thread has no checkpoint (an unknown thread), or none with the id asked\n"
     "for."},
    {"ThreadCompleted",
     "The thread's run completed: resuming it has nothing to do. run() on the\n"
     "thread starts its next turn."},
}};

// Ties the table's length to kThreadCompleted's value plus one, so every kind up to
// kThreadCompleted indexes a row of g_errors.
static_assert(kErrorTypes.size() ==
              static_cast<std::size_t>(engine::ErrorKind::kThreadCompleted) + 1);

// Each slot holds the strong reference returned by PyErr_NewExceptionWithDoc, kept for the life of
// the process; the module takes its own reference through PyModule_AddObjectRef.
std::array<PyObject*, kErrorTypes.size()> g_errors{};
PyObject* g_internal_fault = nullptr;

bool add_error_types(PyObject* module) {
  for (std::size_t i = 0; i < kErrorTypes.size(); ++i) {
    const std::string qualified = std::string("quennal.") + kErrorTypes[i].name;
    // Row 0 is created first, so its class already exists when later rows use it as their base.
    PyObject* base = i == 0 ? PyExc_ValueError : g_errors[0];
    g_errors[i] = PyErr_NewExceptionWithDoc(qualified.c_str(), kErrorTypes[i].doc, base, nullptr);
    // Returns false with the Python exception already set; classes made before the failure stay in
    // g_errors.
    if (g_errors[i] == nullptr ||
        PyModule_AddObjectRef(module, kErrorTypes[i].name, g_errors[i]) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool add_exception_types(PyObject* module) {
  if (!add_error_types(module)) return false;
  g_internal_fault = PyErr_NewExceptionWithDoc(
      "quennal.InternalFault",
      "A fault inside the engine that aborted the call (a broken lock, an executor that\n"
      "could not be built). Derives from BaseException, so `except Exception` does not\n"
      "catch it.",
      PyExc_BaseException, nullptr);
  return g_internal_fault != nullptr &&
         PyModule_AddObjectRef(module, "InternalFault", g_internal_fault) == 0;
}

void set_error(engine::ErrorKind kind, std::string_view message) {
  PyObject* text = to_python_str(message);
  // When the message cannot become a str, the conversion's own exception, such as MemoryError,
  // stays set in place of the engine error.
  if (text == nullptr) return;
  // PyErr_SetObject takes its own reference to text, so the local reference is dropped next.
  PyErr_SetObject(g_errors[static_cast<std::size_t>(kind)], text);
  Py_DECREF(text);
}

void set_error(const engine::Error& error) { set_error(error.kind, error.message); }

PyObject* to_python(const engine::Outcome& outcome) {
  // Success gives a new str of the outcome's text; failure raises the error's class and returns
  // nullptr, as the C API expects.
  if (outcome) return to_python_str(*outcome);
  set_error(outcome.error());
  return nullptr;
}

// Uses g_internal_fault, which stays null until add_exception_types has run.
void set_internal_fault(const char* message) { PyErr_SetString(g_internal_fault, message); }

}  // namespace quennal::py
