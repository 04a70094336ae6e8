// What the module's types and function tables share: a keyword-taking
// function in a method table, and the last step of every deallocator.
#pragma once

#include <Python.h>

namespace quennal::py {

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction a table holds.
inline PyCFunction with_keywords(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Frees an instance of a heap type once its own fields are let go, and
// drops the reference to the type that the instance held.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

}  // namespace quennal::py
