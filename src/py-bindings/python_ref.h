// Holding the interpreter lock, letting it go, and owning Python references
// from engine code that may run on any thread.
//
// Once the interpreter finalizes, a thread other than the finalizing one that
// asks for the lock never gets it: the interpreter ends the thread there
// (unwinding its stack), and so it does to a thread whose Python code lets
// the lock go and asks for it again. Engine frames are never unwound this
// way: a thread shut out waits for the process to end where it would take
// the lock, or, when its Python code was ended, where it leaves the HeldGil
// scope that ran that code. A reference dropped by a shut-out thread is left
// to the end of the process, and one dropped without the lock is dropped by
// the next thread that takes it back.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

namespace quennal::py {

// Notes, at interpreter exit, which thread finalizes it; called once, when
// the module is made. False with a Python error set.
bool watch_interpreter_exit();

// Whether the interpreter ends this thread the moment it asks for the lock:
// it is finalizing, on another thread.
bool shut_out();

// Whether this thread has let the lock go in an engine call (and not taken
// it back for a call into Python).
bool lock_released();

// The engine's side of the lock's bookkeeping; ReleasedGil and HeldGil below
// are its users.
namespace lock_state {
// Marks this thread as without the lock (true) or with it; returns the mark before.
bool mark_released(bool released);
// Never returns: the thread is shut out and the process is ending.
[[noreturn]] void wait_for_exit();
// Takes the lock back for a thread that let it go (PyEval_RestoreThread) or
// for any thread (PyGILState_Ensure); a thread the interpreter ends in
// there waits for the process to end instead.
void restore(PyThreadState* saved);
PyGILState_STATE ensure();
// Drops the references left while the lock was let go; the caller holds it.
void drop_pending();
// Drops a reference now when the lock is held, else leaves it for later.
void drop_reference(PyObject* object);
}  // namespace lock_state

// Lets other Python threads run for its scope; the calling thread holds the
// lock on entry and holds it again on exit, also when an exception leaves.
class ReleasedGil {
 public:
  ReleasedGil() : saved_(PyEval_SaveThread()), was_released_(lock_state::mark_released(true)) {}
  ~ReleasedGil() {
    lock_state::restore(saved_);
    lock_state::mark_released(was_released_);
    if (std::uncaught_exceptions() == 0) lock_state::drop_pending();
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* saved_;
  bool was_released_;
};

// Holds the interpreter lock for its scope, from any thread, nested or not.
class HeldGil {
 public:
  HeldGil() : state_(take()), was_released_(lock_state::mark_released(false)) {}
  ~HeldGil() {
    // A thread still here once the interpreter finalizes had its Python code
    // ended inside the scope, and is being unwound.
    if (shut_out()) lock_state::wait_for_exit();
    lock_state::mark_released(was_released_);
    PyGILState_Release(state_);
  }
  HeldGil(const HeldGil&) = delete;
  HeldGil& operator=(const HeldGil&) = delete;

 private:
  static PyGILState_STATE take() { return lock_state::ensure(); }

  PyGILState_STATE state_;
  bool was_released_;
};

// An owned reference, safe to copy and drop from engine code, with or
// without the lock.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference; the caller holds the lock.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(const PyRef& other) : object_(other.object_) {
    if (object_ == nullptr) return;
    if (!lock_released()) {
      Py_INCREF(object_);
    } else {
      HeldGil gil;
      Py_INCREF(object_);
    }
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() {
    if (object_ != nullptr) lock_state::drop_reference(object_);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

// Ends a run because a Python exception is pending (a KeyboardInterrupt from
// a handler, an on_event callback that raised). Made with the lock held, it
// takes the exception off the thread and along with it, so it can end a run
// from a worker thread; the entry point that released the lock sets it again
// on its own thread (restore) and raises it.
class PythonException : public std::exception {
 public:
  PythonException() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = PyRef::steal(type);
    value_ = PyRef::steal(value);
    traceback_ = PyRef::steal(traceback);
  }
  const char* what() const noexcept override { return "a Python exception ends the run"; }
  // Sets the exception on the calling thread, which holds the lock; once.
  void restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace quennal::py
