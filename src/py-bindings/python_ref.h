// Holding the interpreter lock, letting it go, and owning Python references
// from engine code that may run on any thread.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

namespace quennal::py {

// Lets other Python threads run for its scope; the calling thread holds the
// lock on entry and holds it again on exit, also when an exception leaves.
class ReleasedGil {
 public:
  ReleasedGil() : saved_(PyEval_SaveThread()) {}
  ~ReleasedGil() { PyEval_RestoreThread(saved_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* saved_;
};

// Holds the interpreter lock for its scope, from any thread, nested or not.
class HeldGil {
 public:
  HeldGil() : state_(PyGILState_Ensure()) {}
  ~HeldGil() { PyGILState_Release(state_); }
  HeldGil(const HeldGil&) = delete;
  HeldGil& operator=(const HeldGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// An owned reference, safe to copy and drop from engine code: it takes the
// lock for its reference counting.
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
    if (object_ != nullptr) {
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
    if (object_ != nullptr) {
      HeldGil gil;
      Py_DECREF(object_);
    }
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
  void restore() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace quennal::py
