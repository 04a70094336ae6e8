#include "py-bindings/render_function.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/internal_fault.h"
#include "py-bindings/pictures.h"

namespace quennal::py {

namespace {

PyObject* g_internal_fault = nullptr;  // the module's InternalFault

PyObject* render_graph(PyObject*, PyObject* args, PyObject* kwargs);

PyMethodDef kRenderFunctions[] = {
    {"render_graph",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_graph)),
     METH_VARARGS | METH_KEYWORDS,
     "render_graph(definition, format='mermaid', findings=True)\n--\n\n"
     "The picture of a graph definition as Mermaid flowchart text (`format='mermaid'`)\n"
     "or Graphviz DOT text (`format='dot'`). `definition` is the JSON text of a graph\n"
     "definition (what `compile_graph_yaml` returns) or a dict of the same shape.\n"
     "With `findings`, the structural validator's findings are drawn in red onto the\n"
     "nodes and edges they name. Raises `ValueError` on unreadable JSON or an\n"
     "unknown format."},
    {nullptr, nullptr, 0, nullptr},
};

// The definition as JSON text: a str as given, a dict through json.dumps. A
// new reference, or null with a Python error set.
PyObject* definition_text(PyObject* definition) {
  if (PyUnicode_Check(definition)) {
    Py_INCREF(definition);
    return definition;
  }
  if (!PyDict_Check(definition)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(definition));
    if (type_name == nullptr) return nullptr;
    PyErr_Format(PyExc_TypeError,
                 "render_graph() argument 'definition' must be str or dict, not %U", type_name);
    Py_DECREF(type_name);
    return nullptr;
  }
  PyObject* json = PyImport_ImportModule("json");
  if (json == nullptr) return nullptr;
  PyObject* text = PyObject_CallMethod(json, "dumps", "O", definition);
  Py_DECREF(json);
  return text;
}

std::optional<graph::PictureFormat> format_named(std::string_view name) {
  if (name == "mermaid") return graph::PictureFormat::kMermaid;
  if (name == "dot") return graph::PictureFormat::kDot;
  return std::nullopt;
}

// Draws without the interpreter lock; faults become the module's exceptions.
PyObject* draw(std::string_view definition_json, graph::PictureFormat format, bool findings) {
  core::Outcome outcome;
  std::optional<std::string> fault;
  bool out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    outcome = core::render_graph(definition_json, format, findings);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const std::exception& error) {
    fault = error.what();
  }
  Py_END_ALLOW_THREADS
  if (out_of_memory) return PyErr_NoMemory();
  if (fault) {
    PyErr_SetString(g_internal_fault, fault->c_str());
    return nullptr;
  }
  const std::string& text = outcome ? *outcome : outcome.error();
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr || outcome) return str;
  PyErr_SetObject(PyExc_ValueError, str);
  Py_DECREF(str);
  return nullptr;
}

PyObject* render_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"definition", "format", "findings", nullptr};
  PyObject* definition = nullptr;
  const char* format_name = "mermaid";
  int findings = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|sp:render_graph", const_cast<char**>(keywords),
                                   &definition, &format_name, &findings)) {
    return nullptr;
  }
  const std::optional<graph::PictureFormat> format = format_named(format_name);
  if (!format) {
    return PyErr_Format(PyExc_ValueError,
                        "unknown picture format '%s', expected 'mermaid' or 'dot'", format_name);
  }
  PyObject* text = definition_text(definition);
  if (text == nullptr) return nullptr;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  PyObject* picture =
      data == nullptr
          ? nullptr
          : draw(std::string_view(data, static_cast<std::size_t>(size)), *format, findings != 0);
  Py_DECREF(text);
  return picture;
}

}  // namespace

bool add_render_function(PyObject* module) {
  g_internal_fault = PyObject_GetAttrString(module, "InternalFault");
  return g_internal_fault != nullptr && PyModule_AddFunctions(module, kRenderFunctions) == 0;
}

}  // namespace quennal::py
