/*
 * Exposes a single built-in component to Python as an object that is built once and then run
 * repeatedly. component_new checks kind and params, converts them to JSON and asks the component
 * registry for a node handler. It stores the kind text and the handler on the heap, owned by the
 * instance. run converts a channels dict to JSON and runs that stored handler once through
 * engine::run_once. It returns the update as a dict or raises a component error naming the kind.
 * Both construction and run do their C++ work inside a ReleasedGil scope.
 */
#include "py-bindings/component_object.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "components/registry.h"
#include "engine/user_graph.h"
#include "py-bindings/convert.h"
#include "py-bindings/faults.h"
#include "py-bindings/type_slots.h"

namespace quennal::py {

namespace {

struct ComponentObject {
  PyObject_HEAD std::string* kind;
  runtime::NodeHandler* handler;
};

PyObject* component_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", "params", nullptr};
  PyObject* kind_object = nullptr;
  PyObject* params_object = Py_None;
  // "U|O" makes kind a required str. params is optional and defaults to None.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:Component", const_cast<char**>(keywords),
                                   &kind_object, &params_object)) {
    return nullptr;
  }
  return guard_faults([&]() -> PyObject* {
    // Conversion failures return nullptr with the TypeError that to_json sets. A params of None
    // reaches the registry as JSON null.
    auto kind = to_json(kind_object, "kind");
    if (!kind) return nullptr;
    auto params = to_json(params_object, "params");
    if (!params) return nullptr;
    // The immediately invoked lambda limits the ReleasedGil scope to the build itself. Setting the
    // error and allocating the object happen after it ends.
    auto handler = [&] {
      ReleasedGil released;  // a retriever takes in its documents here
      return components::ComponentRegistry::build_handler(kind->as_string(), *params);
    }();
    if (!handler) {
      // The message has the form "component '<kind>': <registry message>".
      set_error(engine::ErrorKind::kComponent,
                "component '" + kind->as_string() + "': " + handler.error().message());
      return nullptr;
    }
    // The unique_ptrs free the kind text and the handler if allocation fails. They are released
    // only into an allocated instance.
    auto kind_text = std::make_unique<std::string>(std::move(kind->as_string()));
    auto built = std::make_unique<runtime::NodeHandler>(std::move(*handler));
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* component = reinterpret_cast<ComponentObject*>(self);
    component->kind = kind_text.release();
    component->handler = built.release();
    return self;
  });
}

PyObject* component_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"channels", nullptr};
  PyObject* channels_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run", const_cast<char**>(keywords),
                                   &channels_object)) {
    return nullptr;
  }
  const auto* component = reinterpret_cast<ComponentObject*>(self);
  return guard_faults([&]() -> PyObject* {
    // A non-dict raises TypeError naming "channels", and so does any value that is not JSON.
    auto channels = to_json_object(channels_object, "channels");
    if (!channels) return nullptr;
    runtime::NodeOutput output = [&] {
      ReleasedGil released;
      // The same handler serves every call, and each call gets its own moved channels object.
      return engine::run_once(*component->handler, std::move(*channels));
    }();
    // A set error text becomes a component error of the form "component '<kind>' failed: <text>".
    // Otherwise only the update is returned.
    if (output.error) {
      set_error(engine::ErrorKind::kComponent,
                "component '" + *component->kind + "' failed: " + *output.error);
      return nullptr;
    }
    return to_python(output.update);
  });
}

PyObject* component_kind(PyObject* self, void*) {
  return to_python_str(*reinterpret_cast<ComponentObject*>(self)->kind);
}

void component_dealloc(PyObject* self) {
  auto* component = reinterpret_cast<ComponentObject*>(self);
  delete component->kind;
  delete component->handler;
  free_instance(self);
}

PyMethodDef kComponentMethods[] = {
    {"run", with_keywords(component_run), METH_VARARGS | METH_KEYWORDS,
     "run($self, channels)\n--\n\n"
     "Run the component once on the channels (a dict) and return its update (a\n"
     "dict): only the channels it wrote. Other Python threads run meanwhile."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kComponentGetSet[] = {
    {"kind", component_kind, nullptr, "The component kind.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kComponentSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Component(kind, params=None)\n--\n\n"
                    "One built-in component (see list_components()), checked and built once\n"
                    "from its parameters (a dict); raises quennal.ComponentError naming the first\n"
                    "problem. It may be run many times, from many threads: a retriever's index\n"
                    "is built once.")},
    {Py_tp_new, reinterpret_cast<void*>(component_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(component_dealloc)},
    {Py_tp_methods, kComponentMethods},
    {Py_tp_getset, kComponentGetSet},
    {0, nullptr},
};

PyType_Spec kComponentSpec = {"quennal.Component", sizeof(ComponentObject), 0, Py_TPFLAGS_DEFAULT,
                              kComponentSlots};

}  // namespace

bool add_component_type(PyObject* module) {
  PyObject* type = PyType_FromSpec(&kComponentSpec);
  bool added = type != nullptr && PyModule_AddObjectRef(module, "Component", type) == 0;
  // The module keeps its own reference, so this local one is dropped, unlike g_channels_type in
  // channel_view.cc.
  Py_XDECREF(type);
  return added;
}

}  // namespace quennal::py
