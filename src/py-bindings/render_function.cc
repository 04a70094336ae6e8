#include "py-bindings/render_function.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph-model/description.h"
#include "json/writer.h"
#include "py-bindings/convert.h"
#include "py-bindings/faults.h"
#include "py-bindings/graph_object.h"
#include "py-bindings/pictures.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

namespace {

constexpr const char* kPathCapsule = "quennal.RunPath";

PyObject* g_run_outcome_type = nullptr;  // quennal.RunOutcome

// The outcome class, written in Python: a dict, so the outcome stays what
// Graph.run returns, with hooks that draw its path through _draw_run.
constexpr const char* kRunOutcomeSource = R"py(
class RunOutcome(dict):
    """The outcome of Graph.run: a dict with "status", "channels", "currentNode",
    "step", "checkpointId", "threadId", "reason" and "waitingFor". Notebooks show
    it as the picture of the run's path; repr() lists the steps it took."""

    __slots__ = ("_run",)
    __module__ = "quennal"

    def path(self, format="mermaid"):
        """The run's path drawn over its graph as Mermaid flowchart text
        ("mermaid") or Graphviz DOT text ("dot"), or its steps as text ("text")."""
        return _draw_run(*self._run, format)

    def _repr_markdown_(self):
        return "```mermaid\n" + self.path() + "```\n"

    def _repr_mimebundle_(self, include=None, exclude=None):
        mermaid = self.path()
        return {"text/plain": repr(self), "text/markdown": "```mermaid\n" + mermaid + "```\n",
                "text/vnd.mermaid": mermaid}

    def __repr__(self):
        if not hasattr(self, "_run"):  # made by hand, not by a run
            return "RunOutcome(" + dict.__repr__(self) + ")"
        return "RunOutcome(status={!r}, currentNode={!r}, step={!r}, threadId={!r})\n{}\n  channels: {}".format(
            self.get("status"), self.get("currentNode"), self.get("step"), self.get("threadId"),
            self.path("text"), ", ".join(map(repr, self.get("channels") or {})))

    def __reduce__(self):
        return (dict, (dict(self),))
)py";

// Mermaid text fenced for Markdown, where notebooks draw it.
std::string fenced(const std::string& mermaid) { return "```mermaid\n" + mermaid + "```\n"; }

std::optional<graph::PictureFormat> format_named(std::string_view name) {
  if (name == "mermaid") return graph::PictureFormat::kMermaid;
  if (name == "dot") return graph::PictureFormat::kDot;
  return std::nullopt;
}

PyObject* unknown_format(const char* name, const char* expected) {
  return PyErr_Format(PyExc_ValueError, "unknown picture format '%s', expected %s", name,
                      expected);
}

// The outcome of work done without the interpreter lock, as a str or as
// ValueError; engine faults become the module's exceptions.
template <typename Work>
PyObject* released(Work&& work) {
  return guard_faults([&]() -> PyObject* {
    core::Outcome outcome = [&] {
      ReleasedGil gil;
      return work();
    }();
    if (outcome) return to_python_str(*outcome);
    PyErr_SetString(PyExc_ValueError, outcome.error().c_str());
    return nullptr;
  });
}

// A str or dict definition as JSON text, or nullopt with an exception set.
std::optional<std::string> definition_text(PyObject* definition) {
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
  return value->is_string() ? std::move(value->as_string()) : json::to_string(*value);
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
  if (!format) return unknown_format(format_name, "'mermaid' or 'dot'");
  if (const graph::GraphDefinition* of_graph = graph_definition(definition)) {
    return released(
        [&]() -> core::Outcome { return core::render_graph(*of_graph, *format, findings != 0); });
  }
  std::optional<std::string> text = definition_text(definition);
  if (!text) return nullptr;
  return released([&] { return core::render_graph(*text, *format, findings != 0); });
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
  auto* path = static_cast<const runtime::RunPath*>(PyCapsule_GetPointer(capsule, kPathCapsule));
  if (definition == nullptr || path == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "not the path of a Graph run");
    return nullptr;
  }
  if (std::string_view(format_name) == "text") {
    return released([&]() -> core::Outcome { return runtime::describe_run(*definition, *path); });
  }
  const std::optional<graph::PictureFormat> format = format_named(format_name);
  if (!format) return unknown_format(format_name, "'mermaid', 'dot' or 'text'");
  return released([&]() -> core::Outcome { return runtime::draw_run(*definition, *path, *format); });
}

PyMethodDef kRenderFunctions[] = {
    {"render_graph",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_graph)),
     METH_VARARGS | METH_KEYWORDS,
     "render_graph(definition, format='mermaid', findings=True)\n--\n\n"
     "The picture of a graph definition as Mermaid flowchart text (`format='mermaid'`)\n"
     "or Graphviz DOT text (`format='dot'`). `definition` is the JSON text of a graph\n"
     "definition (what `compile_graph_yaml` returns), a dict of the same shape, or a\n"
     "`Graph`. With `findings`, the structural validator's findings are drawn in red\n"
     "onto the nodes and edges they name. Raises `ValueError` on unreadable JSON or\n"
     "an unknown format."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kDrawRun = {"_draw_run", draw_run, METH_VARARGS, nullptr};

// Runs the class source with _draw_run among its globals and adds the class.
bool add_run_outcome_type(PyObject* module) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef draw = PyRef::steal(PyCFunction_NewEx(&kDrawRun, nullptr, nullptr));
  PyRef code = PyRef::steal(Py_CompileString(kRunOutcomeSource, "<quennal>", Py_file_input));
  if (!globals || !builtins || !draw || !code ||
      PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) != 0 ||
      PyDict_SetItemString(globals.get(), "__name__", PyRef::steal(to_python_str("quennal")).get()) != 0 ||
      PyDict_SetItemString(globals.get(), "_draw_run", draw.get()) != 0) {
    return false;
  }
  PyRef ran = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return false;
  g_run_outcome_type = PyDict_GetItemString(globals.get(), "RunOutcome");  // borrowed
  if (g_run_outcome_type == nullptr) return false;
  Py_INCREF(g_run_outcome_type);  // kept for the life of the process
  return PyModule_AddObjectRef(module, "RunOutcome", g_run_outcome_type) == 0;
}

void delete_path(PyObject* capsule) {
  delete static_cast<runtime::RunPath*>(PyCapsule_GetPointer(capsule, kPathCapsule));
}

const graph::GraphDefinition& definition_of(PyObject* self) { return *graph_definition(self); }

}  // namespace

bool add_render_function(PyObject* module) {
  return PyModule_AddFunctions(module, kRenderFunctions) == 0 && add_run_outcome_type(module);
}

PyObject* run_outcome(PyObject* graph, PyObject* fields, runtime::RunPath path) {
  PyRef owned_fields = PyRef::steal(fields);
  if (!owned_fields) return nullptr;
  auto held = std::make_unique<runtime::RunPath>(std::move(path));
  PyRef capsule = PyRef::steal(PyCapsule_New(held.get(), kPathCapsule, delete_path));
  if (!capsule) return nullptr;
  held.release();  // the capsule owns it now
  PyRef outcome = PyRef::steal(PyObject_CallFunctionObjArgs(g_run_outcome_type, owned_fields.get(), nullptr));
  PyRef run = PyRef::steal(PyTuple_Pack(2, graph, capsule.get()));
  if (!outcome || !run || PyObject_SetAttrString(outcome.get(), "_run", run.get()) != 0) {
    return nullptr;
  }
  return outcome.release();
}

PyObject* graph_repr(PyObject* self) {
  return released(
      [&]() -> core::Outcome { return graph::describe_graph(definition_of(self)); });
}

PyObject* graph_repr_markdown(PyObject* self, PyObject*) {
  return released([&]() -> core::Outcome {
    return fenced(graph::draw_graph(definition_of(self), graph::PictureFormat::kMermaid));
  });
}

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
