#include "py-bindings/graph_object.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "graph-dsl/compiler.h"
#include "graph-model/json_form.h"
#include "json/writer.h"
#include "py-bindings/callables.h"
#include "py-bindings/convert.h"
#include "py-bindings/faults.h"
#include "py-bindings/logging_sink.h"
#include "py-bindings/render_function.h"
#include "py-bindings/user_graph.h"

namespace quennal::py {

namespace {

struct GraphObject {
  PyObject_HEAD
  UserGraph* graph;
};

PyObject* g_graph_type = nullptr;  // quennal.Graph

// The text of a str argument; nullopt with TypeError set otherwise.
std::optional<std::string> text_of(PyObject* object, const char* what) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str", what);
    return std::nullopt;
  }
  auto value = to_json(object, what);
  if (!value) return std::nullopt;
  return std::move(value->as_string());
}

// Whether an optional argument is None or a dict; TypeError set otherwise.
bool check_mapping(PyObject* object, const char* what) {
  if (object == Py_None || PyDict_Check(object)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be a dict", what);
  return false;
}

// A definition given as JSON text or as a dict of the same shape, read
// without the lock.
std::optional<graph::GraphDefinition> read_definition(PyObject* definition) {
  std::optional<std::string> text;
  if (PyDict_Check(definition)) {
    auto value = to_json(definition, "definition");
    if (!value) return std::nullopt;
    ReleasedGil released;
    text = json::to_string(*value);
  } else {
    text = text_of(definition, "definition (JSON text or a dict)");
    if (!text) return std::nullopt;
  }
  auto read = [&] {
    ReleasedGil released;
    return graph::read_graph_definition(*text);
  }();
  if (!read) {
    PyErr_SetString(PyExc_ValueError, ("invalid graph JSON: " + read.error().message()).c_str());
    return std::nullopt;
  }
  return std::move(*read);
}

// Each entry a callable (made by make) or a dict read as JSON.
template <typename Binding, typename Make>
bool read_bindings(PyObject* mapping, const char* what, Make make,
                   std::map<std::string, Binding, std::less<>>& bindings) {
  if (mapping == Py_None) return true;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(mapping, &position, &key, &item)) {
    auto name = text_of(key, (std::string(what) + " keys").c_str());
    if (!name) return false;
    const std::string where = std::string(what) + "['" + *name + "']";
    if (PyCallable_Check(item)) {
      bindings.emplace(*name, make(item, *name));
    } else if (PyDict_Check(item)) {
      auto value = to_json(item, where);
      if (!value) return false;
      bindings.emplace(*name, std::move(*value));
    } else {
      PyErr_Format(PyExc_TypeError, "%s must be a callable or a dict", where.c_str());
      return false;
    }
  }
  return true;
}

// A tool's settings beside its function: "description", "parameters" and
// "requiresApproval".
bool read_tool_settings(const std::string& where, const json::Object& settings,
                        agents::ToolDefinition& definition) {
  for (const auto& [key, value] : settings) {
    if (key == "description" && value.is_string()) {
      definition.description = value.as_string();
    } else if (key == "parameters" && value.is_object()) {
      definition.parameters = value;
    } else if (key == "requiresApproval" && value.is_bool()) {
      definition.requires_approval = value.as_bool();
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s['%s']: a tool takes \"function\", \"description\" (str), \"parameters\" "
                   "(a JSON schema dict) and \"requiresApproval\" (bool)",
                   where.c_str(), key.c_str());
      return false;
    }
  }
  return true;
}

// A tool: a callable, or {"function": callable, "description": str,
// "parameters": JSON schema, "requiresApproval": bool}.
bool read_tool(const std::string& name, PyObject* item, agents::InMemoryToolRegistry& registry) {
  const std::string where = "tools['" + name + "']";
  agents::ToolDefinition definition{name, "", std::nullopt, false};
  PyObject* function = PyDict_Check(item) ? PyDict_GetItemString(item, "function") : item;
  if (function == nullptr || !PyCallable_Check(function)) {
    PyErr_Format(PyExc_TypeError, "%s must be a callable or a dict with a callable \"function\"",
                 where.c_str());
    return false;
  }
  if (PyDict_Check(item)) {
    PyObject* settings = PyDict_Copy(item);
    if (settings == nullptr || PyDict_DelItemString(settings, "function") != 0) {
      Py_XDECREF(settings);
      return false;
    }
    auto read = to_json_object(settings, where);
    Py_DECREF(settings);
    if (!read || !read_tool_settings(where, *read, definition)) return false;
  }
  registry.register_tool(std::move(definition), python_tool(function, name));
  return true;
}

bool read_tools(PyObject* tools, std::shared_ptr<const agents::InMemoryToolRegistry>& out) {
  auto registry = std::make_shared<agents::InMemoryToolRegistry>();
  if (tools != Py_None) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(tools, &position, &key, &item)) {
      auto name = text_of(key, "tools keys");
      if (!name || !read_tool(*name, item, *registry)) return false;
    }
  }
  out = std::move(registry);
  return true;
}

// Binds the nodes, conditions and tools to the definition and makes the
// object, or raises ValueError listing every problem. Engine faults escape
// to the caller's guard.
PyObject* make_graph(PyTypeObject* type, graph::GraphDefinition definition, PyObject* nodes,
                     PyObject* conditions, PyObject* tools) {
  if (!PyDict_Check(nodes)) {
    PyErr_SetString(PyExc_TypeError, "nodes must be a dict of node id to binding");
    return nullptr;
  }
  if (!check_mapping(conditions, "conditions") || !check_mapping(tools, "tools")) return nullptr;
  GraphBindings bindings;
  if (!read_bindings(nodes, "nodes", python_node, bindings.nodes) ||
      !read_bindings(conditions, "conditions",
                     [](PyObject* f, const std::string&) { return python_condition(f); },
                     bindings.conditions) ||
      !read_tools(tools, bindings.tools)) {
    return nullptr;
  }
  std::expected<UserGraph, std::vector<std::string>> built = [&] {
    ReleasedGil released;  // components build their indexes here
    return UserGraph::build(std::move(definition), std::move(bindings));
  }();
  if (!built) {
    std::string message = "invalid graph:";
    for (const std::string& problem : built.error()) message += "\n- " + problem;
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  auto graph = std::make_unique<UserGraph>(std::move(*built));
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<GraphObject*>(self)->graph = graph.release();
  return self;
}

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"definition", "nodes", "conditions", "tools", nullptr};
  PyObject* definition = nullptr;
  PyObject* nodes = nullptr;
  PyObject* conditions = Py_None;
  PyObject* tools = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:Graph", const_cast<char**>(keywords),
                                   &definition, &nodes, &conditions, &tools)) {
    return nullptr;
  }
  return guard_faults([&]() -> PyObject* {
    auto read = read_definition(definition);
    if (!read) return nullptr;
    return make_graph(type, std::move(*read), nodes, conditions, tools);
  });
}

PyObject* graph_from_yaml(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"yaml", "nodes", "conditions", "tools", nullptr};
  PyObject* yaml = nullptr;
  PyObject* nodes = nullptr;
  PyObject* conditions = Py_None;
  PyObject* tools = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:from_yaml", const_cast<char**>(keywords),
                                   &yaml, &nodes, &conditions, &tools)) {
    return nullptr;
  }
  return guard_faults([&]() -> PyObject* {
    auto text = text_of(yaml, "yaml");
    if (!text) return nullptr;
    auto compiled = [&] {
      ReleasedGil released;
      return dsl::compile_graph_yaml(*text);
    }();
    if (!compiled) {
      PyErr_SetString(PyExc_ValueError, compiled.error().message().c_str());
      return nullptr;
    }
    return make_graph(reinterpret_cast<PyTypeObject*>(cls), std::move(*compiled), nodes,
                      conditions, tools);
  });
}

// {"status", "channels", "currentNode", "step", "checkpointId", "threadId",
//  "reason", "waitingFor"}; the last two are None unless the run suspended.
PyObject* outcome_dict(const RunOutcome& outcome) {
  const graph::GraphState& state = outcome.state;
  PyObject* reason = outcome.suspend_reason ? to_python_str(*outcome.suspend_reason) : Py_None;
  PyObject* waiting = outcome.suspend_reason ? to_python(outcome.waiting_for) : Py_None;
  if (reason == Py_None) Py_INCREF(Py_None);
  if (waiting == Py_None) Py_INCREF(Py_None);
  return Py_BuildValue("{s:N,s:N,s:N,s:K,s:N,s:N,s:N,s:N}",
                       "status", to_python_str(graph::name_of(state.status)),
                       "channels", to_python(state.channels),
                       "currentNode", to_python_str(state.current_node.str()),
                       "step", static_cast<unsigned long long>(state.step),
                       "checkpointId", to_python_str(state.checkpoint_id.value_or("")),
                       "threadId", to_python_str(state.run_id.str()),
                       "reason", reason,
                       "waitingFor", waiting);
}

PyObject* graph_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input", "thread_id", "on_event", nullptr};
  PyObject* input = nullptr;
  PyObject* thread_id = Py_None;
  PyObject* on_event = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:run", const_cast<char**>(keywords), &input,
                                   &thread_id, &on_event)) {
    return nullptr;
  }
  return guard_faults([&]() -> PyObject* {
    runtime::UpdateMap channels;
    if (input != Py_None) {
      auto read = to_json_object(input, "input");
      if (!read) return nullptr;
      channels = std::move(*read);
    }
    std::string thread = new_thread_id();
    if (thread_id != Py_None) {
      auto given = text_of(thread_id, "thread_id");
      if (!given) return nullptr;
      if (given->empty()) {
        PyErr_SetString(PyExc_ValueError, "thread_id must not be empty");
        return nullptr;
      }
      thread = std::move(*given);
    }
    runtime::EventSubscriber subscriber;
    if (on_event != Py_None) {
      if (!PyCallable_Check(on_event)) {
        PyErr_SetString(PyExc_TypeError, "on_event must be a callable");
        return nullptr;
      }
      subscriber = python_subscriber(on_event);
    }
    const UserGraph& graph = *reinterpret_cast<GraphObject*>(self)->graph;
    refresh_log_levels();
    auto outcome = [&] {
      ReleasedGil released;
      return graph.run(graph::RunId(std::move(thread)), std::move(channels), std::move(subscriber));
    }();
    if (PyErr_Occurred()) return nullptr;  // a Ctrl-C noticed during a network wait
    if (!outcome) {
      PyErr_SetString(PyExc_ValueError, ("runtime error: " + outcome.error().message()).c_str());
      return nullptr;
    }
    return run_outcome(self, outcome_dict(*outcome), std::move(outcome->path));
  });
}

void graph_dealloc(PyObject* self) {
  delete reinterpret_cast<GraphObject*>(self)->graph;
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

#define KEYWORDS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kGraphMethods[] = {
    {"from_yaml", KEYWORDS(graph_from_yaml), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_yaml(yaml, nodes, conditions=None, tools=None)\n--\n\n"
     "Build a graph from the graph DSL (YAML text), with its nodes bound as for\n"
     "Graph(). Raises ValueError when the YAML does not compile or the graph cannot\n"
     "be built."},
    {"run", KEYWORDS(graph_run), METH_VARARGS | METH_KEYWORDS,
     "run(input, *, thread_id=None, on_event=None)\n--\n\n"
     "Run the graph from its entry node with the input channels (a dict) until it\n"
     "completes, suspends or fails, and return the outcome: a dict with \"status\",\n"
     "\"channels\", \"currentNode\", \"step\", \"checkpointId\", \"threadId\" and, for a\n"
     "suspended run, \"reason\" and \"waitingFor\" (the interrupt's payload).\n"
     "thread_id names the run (a fresh one is made when it is None). on_event is\n"
     "called with each event, as a dict, while the run goes on; an exception it\n"
     "raises stops the run and propagates. Other Python threads run while the\n"
     "engine works."},
    {"_repr_markdown_", graph_repr_markdown, METH_NOARGS, nullptr},
    {"_repr_mimebundle_", KEYWORDS(graph_repr_mimebundle), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef KEYWORDS

PyType_Slot kGraphSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Graph(definition, nodes, conditions=None, tools=None)\n--\n\n"
                    "A runnable graph. definition is a graph definition as JSON text or as a\n"
                    "dict of the same shape. nodes maps every node id (but human gates) to its\n"
                    "work: a Python function of the channels, {\"component\": kind, \"params\":\n"
                    "{...}}, or {\"agent\": ...}. conditions maps condition names to a Python\n"
                    "function of the channels or to {\"channel\": name, \"equals\": value}.\n"
                    "tools maps tool names to Python functions for agent nodes. Everything is\n"
                    "checked and built once; ValueError lists every problem found. One graph\n"
                    "may be run from many threads at once.")},
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(graph_repr)},
    {Py_tp_methods, kGraphMethods},
    {0, nullptr},
};

PyType_Spec kGraphSpec = {"quennal.Graph", sizeof(GraphObject), 0, Py_TPFLAGS_DEFAULT,
                          kGraphSlots};

}  // namespace

bool add_graph_type(PyObject* module) {
  g_graph_type = PyType_FromSpec(&kGraphSpec);  // kept for the life of the process
  return g_graph_type != nullptr && PyModule_AddObjectRef(module, "Graph", g_graph_type) == 0;
}

const graph::GraphDefinition* graph_definition(PyObject* object) {
  if (g_graph_type == nullptr ||
      !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(g_graph_type))) {
    return nullptr;
  }
  return &reinterpret_cast<GraphObject*>(object)->graph->definition();
}

}  // namespace quennal::py
