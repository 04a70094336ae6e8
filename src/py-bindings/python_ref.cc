#include "py-bindings/python_ref.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace quennal::py {

namespace {

thread_local bool t_released = false;

std::atomic<std::thread::id> g_finalizing_thread{};

// References dropped while the lock was let go, for the next thread that
// takes it back.
Mutex g_pending_mutex;
std::vector<PyObject*> g_pending GUARDED_BY(g_pending_mutex);

PyObject* note_exit(PyObject*, PyObject*) {
  g_finalizing_thread.store(std::this_thread::get_id(), std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef kNoteExit = {"_note_exit", note_exit, METH_NOARGS, nullptr};

}  // namespace

bool watch_interpreter_exit() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* callback = atexit != nullptr ? PyCFunction_New(&kNoteExit, nullptr) : nullptr;
  PyObject* registered =
      callback != nullptr ? PyObject_CallMethod(atexit, "register", "O", callback) : nullptr;
  Py_XDECREF(registered);
  Py_XDECREF(callback);
  Py_XDECREF(atexit);
  return registered != nullptr;
}

// The atexit callbacks run on the finalizing thread just before
// finalization starts, and Py_IsInitialized() turns false as it starts.
bool shut_out() {
  return !Py_IsInitialized() &&
         g_finalizing_thread.load(std::memory_order_acquire) != std::this_thread::get_id();
}

bool lock_released() { return t_released; }

namespace lock_state {

bool mark_released(bool released) { return std::exchange(t_released, released); }

void wait_for_exit() {
  for (;;) pause();
}

// The interpreter ends a thread by pthread_exit, which unwinds it as a
// forced unwind; holding it here keeps it out of the engine's frames.
void restore(PyThreadState* saved) {
  if (shut_out()) wait_for_exit();
  try {
    PyEval_RestoreThread(saved);
  } catch (const abi::__forced_unwind&) {
    wait_for_exit();
  }
}

PyGILState_STATE ensure() {
  if (shut_out()) wait_for_exit();
  try {
    return PyGILState_Ensure();
  } catch (const abi::__forced_unwind&) {
    wait_for_exit();
  }
}

void drop_pending() {
  std::vector<PyObject*> dropped;
  {
    const MutexLock lock(g_pending_mutex);
    dropped.swap(g_pending);
  }
  for (PyObject* object : dropped) Py_DECREF(object);
}

// A thread holds the lock unless it let it go in an engine call, or it is
// one of the engine's own threads outside every HeldGil, which has no
// interpreter state (a run's thread that drops the last hold on a node's
// function, say, once the run gave it up and the graph is gone).
void drop_reference(PyObject* object) {
  if (shut_out()) return;  // the process is ending
  if (!t_released && PyGILState_GetThisThreadState() != nullptr) {
    Py_DECREF(object);
    return;
  }
  const MutexLock lock(g_pending_mutex);
  g_pending.push_back(object);
}

}  // namespace lock_state

}  // namespace quennal::py
