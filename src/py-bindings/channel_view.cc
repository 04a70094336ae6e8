/*
 * Gives node functions and conditions a read-only, dict-like Python view over a run's channels.
 * Each instance owns a heap copy of the channels, made in channels_view, and a dict cache named
 * converted. lookup turns a channel into a Python object on its first read and returns that same
 * cached object after. Indexing, get, copy, repr and == all reach values through lookup, and keys
 * and iteration use channels_keys. add_channels_type must run before channels_view, since it sets
 * the type object that both channels_view and the comparison use.
 */
#include "py-bindings/channel_view.h"

#include <memory>
#include <string_view>
#include <utility>

#include "py-bindings/convert.h"
#include "py-bindings/faults.h"
#include "py-bindings/type_slots.h"

namespace quennal::py {

namespace {

// Holds the reference from PyType_FromSpec for the module's lifetime. It stays null until
// add_channels_type succeeds.
PyObject* g_channels_type = nullptr;

// Both fields are set only in channels_view. channels is owned by the instance and deleted in
// channels_dealloc.
struct ChannelsObject {
  PyObject_HEAD json::Object* channels;
  PyObject* converted;  // a dict: name to the object already made of that channel
};

ChannelsObject* as_view(PyObject* self) { return reinterpret_cast<ChannelsObject*>(self); }

// The channel's value as a Python object, made once; a new reference, or
// nullptr with no exception set when there is no such channel (or with one
// set when making it failed).
PyObject* lookup(PyObject* self, PyObject* key) {
  ChannelsObject* view = as_view(self);
  // A non-str key returns nullptr with no exception, as a missing channel does. Indexing then
  // raises KeyError and get returns its default.
  if (!PyUnicode_Check(key)) return nullptr;
  // The dict returns a borrowed reference, hence the incref. A cached object is the same object on
  // every later read, so a list the function mutates stays mutated for the view's later reads.
  if (PyObject* made = PyDict_GetItemWithError(view->converted, key)) {
    Py_INCREF(made);
    return made;
  }
  // Tells a failed dict lookup apart from a channel not yet converted.
  if (PyErr_Occurred()) return nullptr;
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key, &size);
  if (name == nullptr) return nullptr;
  const json::Value* value =
      view->channels->find(std::string_view(name, static_cast<std::size_t>(size)));
  if (value == nullptr) return nullptr;
  PyObject* made = to_python(*value);
  // When caching fails, the new object is dropped and nullptr is returned with SetItem's
  // exception. Every object lookup hands back is therefore cached.
  if (made != nullptr && PyDict_SetItem(view->converted, key, made) != 0) Py_CLEAR(made);
  return made;
}

PyObject* channels_subscript(PyObject* self, PyObject* key) {
  PyObject* value = lookup(self, key);
  // Only the "no such channel" case becomes KeyError(key). A conversion error raised by lookup
  // passes through unchanged.
  if (value == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
  return value;
}

Py_ssize_t channels_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_view(self)->channels->size());
}

int channels_contains(PyObject* self, PyObject* key) {
  // A non-str key is simply not contained and raises nothing.
  if (!PyUnicode_Check(key)) return 0;
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key, &size);
  // -1 reports the encoding error to the `in` operator.
  if (name == nullptr) return -1;
  return as_view(self)->channels->contains(std::string_view(name, static_cast<std::size_t>(size)));
}

// The channel names, in the engine's order, as a new list.
PyObject* channels_keys(PyObject* self, PyObject*) {
  const json::Object& channels = *as_view(self)->channels;
  // The list is sized up front and PyList_SetItem steals each key. On any failure the partly
  // filled list is released.
  PyObject* keys = PyList_New(static_cast<Py_ssize_t>(channels.size()));
  if (keys == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& member : channels) {
    PyObject* key = to_python_str(member.first);
    if (key == nullptr) {
      Py_DECREF(keys);
      return nullptr;
    }
    PyList_SetItem(keys, i++, key);
  }
  return keys;
}

// Every channel made into Python objects, as a new dict.
PyObject* channels_copy(PyObject* self, PyObject*) {
  // Reading through lookup fills the view's cache, so the new dict holds the same objects the view
  // returns. Rebinding keys in the copy leaves the view alone, but mutating a value in place is
  // seen by both.
  PyObject* keys = channels_keys(self, nullptr);
  if (keys == nullptr) return nullptr;
  PyObject* dict = PyDict_New();
  const Py_ssize_t count = PyList_Size(keys);
  // The loop stops once dict is cleared. nullptr is then returned with the exception from lookup
  // or SetItem.
  for (Py_ssize_t i = 0; dict != nullptr && i < count; ++i) {
    PyObject* key = PyList_GetItem(keys, i);
    PyObject* value = lookup(self, key);
    if (value == nullptr || PyDict_SetItem(dict, key, value) != 0) Py_CLEAR(dict);
    Py_XDECREF(value);
  }
  Py_DECREF(keys);
  return dict;
}

// A method of the dict of every channel, with the view's arguments.
PyObject* through_dict(PyObject* self, const char* method) {
  PyObject* dict = channels_copy(self, nullptr);
  if (dict == nullptr) return nullptr;
  // The method is called with no arguments on a fresh copy, so the result reflects the channels at
  // the moment of the call.
  PyObject* result = PyObject_CallMethod(dict, method, nullptr);
  Py_DECREF(dict);
  return result;
}

PyObject* channels_values(PyObject* self, PyObject*) { return through_dict(self, "values"); }
PyObject* channels_items(PyObject* self, PyObject*) { return through_dict(self, "items"); }

PyObject* channels_get(PyObject* self, PyObject* args) {
  PyObject* key = nullptr;
  PyObject* fallback = Py_None;
  // One or two positional arguments are accepted. fallback is borrowed from args, so it is
  // increfed before being returned.
  if (!PyArg_UnpackTuple(args, "get", 1, 2, &key, &fallback)) return nullptr;
  PyObject* value = lookup(self, key);
  // A conversion error passes through. Only a missing channel or a non-str key yields the
  // fallback.
  if (value != nullptr || PyErr_Occurred()) return value;
  Py_INCREF(fallback);
  return fallback;
}

PyObject* channels_iter(PyObject* self) {
  // Iteration runs over a snapshot list of the names.
  PyObject* keys = channels_keys(self, nullptr);
  if (keys == nullptr) return nullptr;
  PyObject* iterator = PyObject_GetIter(keys);
  Py_DECREF(keys);
  return iterator;
}

PyObject* channels_repr(PyObject* self) {
  PyObject* dict = channels_copy(self, nullptr);
  if (dict == nullptr) return nullptr;
  PyObject* text = PyObject_Repr(dict);
  Py_DECREF(dict);
  return text;
}

// Equal to a mapping with the same channels and values, as a dict is.
PyObject* channels_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering comparisons return NotImplemented, so `view < other` raises TypeError, as with dicts.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyObject* dict = channels_copy(self, nullptr);
  if (dict == nullptr) return nullptr;
  // Another Channels is copied to a dict first. Any other object is compared as is, so view ==
  // {"a": 1} compares two dicts. The comma expression increfs other, so both branches own the
  // reference that Py_XDECREF releases.
  PyObject* against = PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(g_channels_type))
                          ? channels_copy(other, nullptr)
                          : (Py_INCREF(other), other);
  PyObject* result = against == nullptr ? nullptr : PyObject_RichCompare(dict, against, op);
  Py_DECREF(dict);
  Py_XDECREF(against);
  return result;
}

void channels_dealloc(PyObject* self) {
  ChannelsObject* view = as_view(self);
  delete view->channels;
  // converted is null only if allocation happened without channels_view setting it, and XDECREF
  // allows that.
  Py_XDECREF(view->converted);
  free_instance(self);
}

PyMethodDef kChannelsMethods[] = {
    {"get", channels_get, METH_VARARGS,
     "get($self, name, default=None, /)\n--\n\nThe channel's value, or default when there is "
     "none."},
    {"keys", channels_keys, METH_NOARGS, "The channel names, as a list."},
    {"values", channels_values, METH_NOARGS, "The channel values, as a dict's values()."},
    {"items", channels_items, METH_NOARGS, "The (name, value) pairs, as a dict's items()."},
    {"copy", channels_copy, METH_NOARGS, "Every channel in a new dict, free to change."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kChannelsSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("The run's channels as a node function or a condition sees them: a\n"
                       "read-only mapping that makes a channel's value on first reading.\n"
                       "Return an update instead of changing it; copy() gives a dict.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(channels_dealloc)},
    {Py_tp_methods, kChannelsMethods},
    {Py_tp_iter, reinterpret_cast<void*>(channels_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(channels_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(channels_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_mp_subscript, reinterpret_cast<void*>(channels_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(channels_length)},
    {Py_sq_contains, reinterpret_cast<void*>(channels_contains)},
    {0, nullptr},
};

PyType_Spec kChannelsSpec = {"quennal.Channels", sizeof(ChannelsObject), 0, Py_TPFLAGS_DEFAULT,
                             kChannelsSlots};

// Registering makes isinstance(view, collections.abc.Mapping) true without inheriting Mapping's
// mixin methods. Failure returns false with the exception set.
bool register_as_mapping(PyObject* type) {
  PyObject* abc = PyImport_ImportModule("collections.abc");
  if (abc == nullptr) return false;
  PyObject* mapping = PyObject_GetAttrString(abc, "Mapping");
  Py_DECREF(abc);
  if (mapping == nullptr) return false;
  PyObject* registered = PyObject_CallMethod(mapping, "register", "O", type);
  Py_DECREF(mapping);
  Py_XDECREF(registered);
  return registered != nullptr;
}

}  // namespace

bool add_channels_type(PyObject* module) {
  g_channels_type = PyType_FromSpec(&kChannelsSpec);
  // Each step runs only if the one before succeeded. A false result leaves the failing step's
  // exception set.
  return g_channels_type != nullptr &&
         PyModule_AddObjectRef(module, "Channels", g_channels_type) == 0 &&
         register_as_mapping(g_channels_type);
}

PyObject* channels_view(json::Object channels) {
  return guard_faults([&]() -> PyObject* {
    // owned frees the copy if either allocation below fails. It is released only once self exists.
    auto owned = std::make_unique<json::Object>(std::move(channels));
    PyObject* converted = PyDict_New();
    if (converted == nullptr) return nullptr;
    // PyType_GenericAlloc zero-fills the instance, so its fields are null until assigned below.
    PyObject* self = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(g_channels_type), 0);
    if (self == nullptr) {
      Py_DECREF(converted);
      return nullptr;
    }
    as_view(self)->channels = owned.release();
    as_view(self)->converted = converted;
    return self;
  });
}

}  // namespace quennal::py
