/*
 * Exposes graph pictures to Python. render_graph draws a definition given as a Graph, JSON text or
 * a dict, _draw_run draws the path a run took, and the Graph display hooks give repr, Markdown and
 * a MIME bundle. run_outcome moves a run's path into a capsule under kPathCapsule. It stores that
 * capsule with the graph as the _run tuple of a RunOutcome built from the package's class, and
 * _draw_run later reads the same pair back. The drawing itself is passed to run_released or done
 * inside a ReleasedGil scope.
 */
#include "py-bindings/render_function.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/pictures.h"
#include "graph-model/description.h"
#include "json/writer.h"
#include "py-bindings/convert.h"
#include "py-bindings/faults.h"
#include "py-bindings/graph_object.h"
#include "py-bindings/python_helpers.h"
#include "py-bindings/python_ref.h"
#include "py-bindings/type_slots.h"

namespace quennal::py {

namespace {

// Both _draw_run and delete_path look the pointer up under this name, so a capsule made under any
// other name yields nullptr with an error set.
constexpr const char* kPathCapsule = "quennal.RunPath";

// Mermaid text fenced for Markdown, where notebooks draw it.
std::string fenced(const std::string& mermaid) { return "```mermaid\n" + mermaid + "```\n"; }

// Only these two exact lowercase names match; _draw_run checks for 'text' separately, since this
// gives nullopt for it.
std::optional<graph::PictureFormat> format_named(std::string_view name) {
  if (name == "mermaid") return graph::PictureFormat::kMermaid;
  if (name == "dot") return graph::PictureFormat::kDot;
  return std::nullopt;
}

// PyErr_Format always returns nullptr, so callers return this directly as their failure result.
PyObject* unknown_format(const char* name, const char* expected) {
  return PyErr_Format(PyExc_ValueError, "unknown picture format '%s', expected %s", name, expected);
}

// A str or dict definition as JSON text, or nullopt with an exception set.
std::optional<std::string> definition_text(PyObject* definition) {
  // Any type other than str or dict is refused here with a TypeError that names its type; if
  // reading that name fails, its own error stays set instead.
  if (!PyUnicode_Check(definition) && !PyDict_Check(definition)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(definition));
    if (type_name == nullptr) return std::nullopt;
    PyErr_Format(PyExc_TypeError,
                 "render_graph() argument 'definition' must be str, dict or Graph, not %U",
                 type_name);
    Py_DECREF(type_name);
    return std::nullopt;
  }
  std::optional<json::Value> value = to_json(definition, "definition");
  if (!value) return std::nullopt;
  // A str is passed through as the JSON text itself, while a dict is written out by
  // json::to_string.
  return value->is_string() ? std::move(value->as_string()) : json::to_string(*value);
}

PyObject* render_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"definition", "format", "findings", nullptr};
  PyObject* definition = nullptr;
  const char* format_name = "mermaid";
  // The p format turns any truthy or falsy object into 1 or 0; findings are drawn unless it is
  // passed as false.
  int findings = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|sp:render_graph", const_cast<char**>(keywords),
                                   &definition, &format_name, &findings)) {
    return nullptr;
  }
  const std::optional<graph::PictureFormat> format = format_named(format_name);
  if (!format) return unknown_format(format_name, "'mermaid' or 'dot'");
  // A Graph object is drawn from its own definition; anything else must be JSON text or a dict.
  if (const graph::GraphDefinition* of_graph = graph_definition(definition)) {
    return run_released([&]() -> engine::Outcome {
      return engine::render_graph(*of_graph, *format, findings != 0);
    });
  }
  std::optional<std::string> text = definition_text(definition);
  if (!text) return nullptr;
  return run_released([&] { return engine::render_graph(*text, *format, findings != 0); });
}

// _draw_run(graph, path capsule, format): the body of RunOutcome.path.
PyObject* draw_run(PyObject*, PyObject* args) {
  PyObject* graph_object = nullptr;
  PyObject* capsule = nullptr;
  const char* format_name = nullptr;
  if (!PyArg_ParseTuple(args, "OOs:_draw_run", &graph_object, &capsule, &format_name)) {
    return nullptr;
  }
  const graph::GraphDefinition* definition = graph_definition(graph_object);
  // This yields nullptr with an error set when the argument is not a capsule of this name.
  // graph_definition may fail without setting one, hence the fallback TypeError below.
  auto* path = static_cast<const runtime::RunPath*>(PyCapsule_GetPointer(capsule, kPathCapsule));
  if (definition == nullptr || path == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "not the path of a Graph run");
    return nullptr;
  }
  // 'text' asks for a written description rather than a picture, so it is accepted although
  // format_named rejects it.
  const bool text = std::string_view(format_name) == "text";
  const std::optional<graph::PictureFormat> format = format_named(format_name);
  if (!text && !format) return unknown_format(format_name, "'mermaid', 'dot' or 'text'");
  return run_released([&]() -> engine::Outcome {
    // The picture is drawn from what whole_path builds out of the Graph object and the stored
    // path, not from the stored path alone.
    const runtime::RunPath whole = whole_path(graph_object, *path);
    return text ? runtime::describe_run(*definition, whole)
                : runtime::draw_run(*definition, whole, *format);
  });
}

PyMethodDef kRenderFunctions[] = {
    {"render_graph", with_keywords(render_graph), METH_VARARGS | METH_KEYWORDS,
     "render_graph(definition, format='mermaid', findings=True)\n--\n\n"
     "The picture of a graph definition as Mermaid flowchart text (`format='mermaid'`)\n"
     "or Graphviz DOT text (`format='dot'`). `definition` is the JSON text of a graph\n"
     "definition (what `compile_graph_yaml` returns), a dict of the same shape, or a\n"
     "`Graph`. With `findings`, the structural validator's findings are drawn in red\n"
     "onto the nodes and edges they name. Raises `ValueError` on unreadable JSON or\n"
     "an unknown format."},
    // The body of RunOutcome.path.
    {"_draw_run", draw_run, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// This is the capsule destructor: it frees the RunPath that run_outcome moved onto the heap.
void delete_path(PyObject* capsule) {
  delete static_cast<runtime::RunPath*>(PyCapsule_GetPointer(capsule, kPathCapsule));
}

// Dereferences with no null check, so self must be a Graph that has a definition.
const graph::GraphDefinition& definition_of(PyObject* self) { return *graph_definition(self); }

}  // namespace

bool add_render_function(PyObject* module) {
  return PyModule_AddFunctions(module, kRenderFunctions) == 0;
}

PyObject* run_outcome(PyObject* graph, PyObject* fields, runtime::RunPath path) {
  // Ownership is taken first so fields is released on every early return. A null fields, with its
  // error already set, simply returns nullptr.
  PyRef owned_fields = PyRef::steal(fields);
  if (!owned_fields) return nullptr;
  // The unique_ptr owns the path until PyCapsule_New succeeds; if the capsule cannot be made, the
  // path is freed here.
  auto held = std::make_unique<runtime::RunPath>(std::move(path));
  PyRef capsule = PyRef::steal(PyCapsule_New(held.get(), kPathCapsule, delete_path));
  if (!capsule) return nullptr;
  held.release();  // the capsule owns it now
  PyObject* type = run_outcome_type();
  if (type == nullptr) return nullptr;
  // The outcome is built from the fields dict alone; the graph and the capsule are attached
  // afterwards as the two-item _run tuple.
  PyRef outcome = PyRef::steal(PyObject_CallFunctionObjArgs(type, owned_fields.get(), nullptr));
  PyRef run = PyRef::steal(PyTuple_Pack(2, graph, capsule.get()));
  // On any failure the owned references drop, freeing the partly built outcome and the capsule,
  // and through delete_path the path.
  if (!outcome || !run || PyObject_SetAttrString(outcome.get(), "_run", run.get()) != 0) {
    return nullptr;
  }
  return outcome.release();
}

PyObject* graph_repr(PyObject* self) {
  return run_released(
      [&]() -> engine::Outcome { return graph::describe_graph(definition_of(self)); });
}

PyObject* graph_repr_markdown(PyObject* self, PyObject*) {
  return run_released([&]() -> engine::Outcome {
    return fenced(graph::draw_graph(definition_of(self), graph::PictureFormat::kMermaid));
  });
}

// Both texts are made in one released scope, and the lock is held again before the dict is built.
// The N codes hand each new str to the dict under text/plain, text/markdown and text/vnd.mermaid.
PyObject* graph_repr_mimebundle(PyObject* self, PyObject*, PyObject*) {
  return guard_faults([&]() -> PyObject* {
    std::string mermaid, text;
    {
      ReleasedGil gil;
      mermaid = graph::draw_graph(definition_of(self), graph::PictureFormat::kMermaid);
      text = graph::describe_graph(definition_of(self));
    }
    return Py_BuildValue("{sNsNsN}", "text/plain", to_python_str(text), "text/markdown",
                         to_python_str(fenced(mermaid)), "text/vnd.mermaid",
                         to_python_str(mermaid));
  });
}

}  // namespace quennal::py
