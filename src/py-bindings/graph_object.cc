/*
 * Defines quennal.Graph, a Python type that wraps an engine::UserGraph built from a definition
 * given as JSON text, a dict or DSL YAML. Nodes, conditions, tools, reducers and subgraphs are
 * bound from Python objects, and the graph runs over a checkpoint store. Construction reads each
 * argument while holding the interpreter lock, then releases the lock to read the definition, open
 * the store and build the graph. Each method likewise converts its arguments first, then calls
 * engine_call, which does the engine work without the lock and turns the result or error into
 * Python objects. The Held object keeps the Python callables the bindings use, so the cycle
 * collector can traverse and clear them.
 */
#include "py-bindings/graph_object.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "checkpoint-store/store.h"
#include "engine/user_graph.h"
#include "graph-dsl/compiler.h"
#include "graph-model/json_form.h"
#include "json/writer.h"
#include "py-bindings/callables.h"
#include "py-bindings/convert.h"
#include "py-bindings/faults.h"
#include "py-bindings/logging_sink.h"
#include "py-bindings/nesting.h"
#include "py-bindings/render_function.h"
#include "py-bindings/run_control.h"
#include "py-bindings/type_slots.h"

namespace quennal::py {

namespace {

// Both defaults come from a default-constructed StoreOptions, with lease_ttl turned into seconds
// as a double, so an argument left out means the store's own default.
constexpr double kDefaultLeaseSeconds =
    std::chrono::duration<double>(store::StoreOptions{}.lease_ttl).count();
constexpr Py_ssize_t kDefaultMemoryThreads = store::StoreOptions{}.memory_threads;

// Takes part in garbage collection through the Python objects its bindings
// call (a node function that refers to its graph makes a cycle).
struct GraphObject {
  // Both pointers are owned. make_graph sets them together, and graph_clear deletes them and
  // leaves them null.
  PyObject_HEAD engine::UserGraph* graph;
  Held* held;
};

// Set once by add_graph_type. While it is null, user_graph treats no object as a graph.
PyObject* g_graph_type = nullptr;  // quennal.Graph

// The graph of a quennal.Graph; nullptr for any other object, or a graph
// the collector has cleared.
const engine::UserGraph* user_graph(PyObject* object) {
  // PyObject_TypeCheck also accepts subclasses, so instances of the package's Python subclass of
  // Graph count as graphs.
  if (g_graph_type == nullptr ||
      !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(g_graph_type))) {
    return nullptr;
  }
  return reinterpret_cast<GraphObject*>(object)->graph;
}

// The text of a str argument; nullopt with TypeError set otherwise.
std::optional<std::string> text_of(PyObject* object, const char* what) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str", what);
    return std::nullopt;
  }
  // A str converts to a JSON string, so this reuses to_json's own error reporting for text that
  // cannot be converted.
  auto value = to_json(object, what);
  if (!value) return std::nullopt;
  return std::move(value->as_string());
}

// Whether an optional argument is None or a dict; TypeError set otherwise.
bool check_mapping(PyObject* object, const char* what) {
  // None is accepted here, so callers must handle it themselves, as read_entries does.
  if (object == Py_None || PyDict_Check(object)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be a dict", what);
  return false;
}

// A definition given as JSON text or as a dict of the same shape, read
// without the lock.
std::optional<graph::GraphDefinition> read_definition(PyObject* definition) {
  std::optional<std::string> text;
  // A dict is converted with the lock held because it reads Python objects, then serialized with
  // the lock released. Both forms then go through the same text reader.
  if (PyDict_Check(definition)) {
    auto value = to_json(definition, "definition");
    if (!value) return std::nullopt;
    ReleasedGil released;
    text = json::to_string(*value);
  } else {
    text = text_of(definition, "definition (JSON text or a dict)");
    if (!text) return std::nullopt;
  }
  // The lambda runs at once, so the released scope ends before set_error touches Python again.
  auto read = [&] {
    ReleasedGil released;
    return graph::read_graph_definition(*text);
  }();
  if (!read) {
    // A read failure is raised as quennal.InvalidGraph with the prefix, for example "invalid graph
    // JSON: ...".
    set_error(engine::ErrorKind::kInvalidGraph, "invalid graph JSON: " + read.error().message());
    return std::nullopt;
  }
  return std::move(*read);
}

// Calls read(name, item) for each entry of a dict (None: none) whose keys
// must be str; what names the dict in errors. False at the first failure.
template <typename Read>
bool read_entries(PyObject* mapping, const char* what, Read read) {
  if (mapping == Py_None) return true;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  // PyDict_Next yields borrowed references in the dict's insertion order.
  while (PyDict_Next(mapping, &position, &key, &item)) {
    // The key message is built from what; for what "nodes", a non-str key raises "nodes keys must
    // be a str".
    auto name = text_of(key, (std::string(what) + " keys").c_str());
    // Stops at the first failure with the exception set. Entries already read stay in the caller's
    // output.
    if (!name || !read(*name, item)) return false;
  }
  return true;
}

// Each entry a dict read as JSON, or what make makes of it (nullopt for an
// object it does not take); forms names what is taken, for the TypeError.
template <typename Binding, typename Make>
bool read_bindings(PyObject* mapping, const char* what, const char* forms, Make make,
                   std::map<std::string, Binding, std::less<>>& bindings) {
  return read_entries(mapping, what, [&](const std::string& name, PyObject* item) {
    // For what "nodes" and name "fetch", where is "nodes['fetch']". It is used both by to_json's
    // errors and by the TypeError below.
    const std::string where = std::string(what) + "['" + name + "']";
    // A dict is always read as JSON, so make only ever sees objects that are not dicts.
    if (PyDict_Check(item)) {
      auto value = to_json(item, where);
      if (!value) return false;
      // Dict keys are unique, so emplace never meets a name already read from the same mapping.
      bindings.emplace(name, std::move(*value));
    } else if (std::optional<Binding> made = make(item, name)) {
      bindings.emplace(name, std::move(*made));
    } else {
      // For example: "nodes['x'] must be a callable, a dict or a quennal.Graph".
      PyErr_Format(PyExc_TypeError, "%s must be %s", where.c_str(), forms);
      return false;
    }
    return true;
  });
}

// A tool's settings beside its function: "description", "parameters" and
// "requiresApproval".
bool read_tool_settings(const std::string& where, const json::Object& settings,
                        agents::ToolDefinition& definition) {
  // Any other key, or a known key with the wrong JSON type, is rejected. For example,
  // "description": 3 fails because the value is not a string.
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
bool read_tool(const std::string& name, PyObject* item, const Held& held,
               agents::InMemoryToolRegistry& registry) {
  const std::string where = "tools['" + name + "']";
  // A bare callable keeps these defaults: the tool's name, an empty description, no parameter
  // schema and no approval required.
  agents::ToolDefinition definition{name, "", std::nullopt, false};
  // For a dict, PyDict_GetItemString gives a borrowed reference, or null when "function" is
  // missing; the check below reports both cases.
  PyObject* function = PyDict_Check(item) ? PyDict_GetItemString(item, "function") : item;
  if (function == nullptr || !PyCallable_Check(function)) {
    PyErr_Format(PyExc_TypeError, "%s must be a callable or a dict with a callable \"function\"",
                 where.c_str());
    return false;
  }
  if (PyDict_Check(item)) {
    // Works on a copy so that removing "function" leaves the caller's dict untouched. The
    // remaining settings must then convert to JSON.
    PyObject* settings = PyDict_Copy(item);
    if (settings == nullptr || PyDict_DelItemString(settings, "function") != 0) {
      Py_XDECREF(settings);
      return false;
    }
    // The settings must be JSON; a value that cannot be converted fails here with a TypeError
    // naming where.
    auto read = to_json_object(settings, where);
    Py_DECREF(settings);
    if (!read || !read_tool_settings(where, *read, definition)) return false;
  }
  registry.register_tool(std::move(definition), python_tool(held, function, name));
  return true;
}

bool read_tools(PyObject* tools, const Held& held,
                std::shared_ptr<const agents::InMemoryToolRegistry>& out) {
  // The registry is built fresh and stored in out only after every tool has been read, so a
  // failure leaves out unchanged.
  auto registry = std::make_shared<agents::InMemoryToolRegistry>();
  if (!read_entries(tools, "tools", [&](const std::string& name, PyObject* item) {
        return read_tool(name, item, held, *registry);
      })) {
    return false;
  }
  out = std::move(registry);
  return true;
}

// Binds each node that names a subgraphId and has no binding of its own to
// the graph subgraphs holds under that id (made by make).
template <typename Make>
bool read_subgraphs(PyObject* subgraphs, const graph::GraphDefinition& definition, Make make,
                    std::map<std::string, engine::NodeBinding, std::less<>>& bindings) {
  // Every subgraphs value must be a Graph, even when no node names its id.
  return read_entries(subgraphs, "subgraphs", [&](const std::string& id, PyObject* item) {
    if (user_graph(item) == nullptr) {
      PyErr_Format(PyExc_TypeError, "subgraphs['%s'] must be a quennal.Graph", id.c_str());
      return false;
    }
    // Several nodes may name the same subgraphId, and each gets its own binding. A node already
    // bound through nodes keeps that binding, because make_graph reads nodes first.
    for (const graph::NodeDefinition& node : definition.nodes) {
      if (node.subgraph_id && node.subgraph_id->str() == id && !bindings.contains(node.id.str())) {
        // user_graph has accepted item above, so make takes its graph branch and always returns a
        // value here.
        bindings.emplace(node.id.str(), *make(item, node.id.str()));
      }
    }
    return true;
  });
}

// Each reducer a callable, bound to the channel it is keyed by.
bool read_reducers(PyObject* reducers, const Held& held, runtime::Reducers& out) {
  return read_entries(reducers, "reducers", [&](const std::string& channel, PyObject* item) {
    if (!PyCallable_Check(item)) {
      PyErr_Format(PyExc_TypeError, "reducers['%s'] must be a callable", channel.c_str());
      return false;
    }
    // Each reducer is keyed by the channel name it gives.
    out.emplace(channel, python_reducer(held, item, channel));
    return true;
  });
}

// The store a checkpointer argument names: None is "memory".
std::shared_ptr<runtime::Checkpointer> open_checkpointer(PyObject* checkpointer,
                                                         const store::StoreOptions& options) {
  // None and a missing argument both mean the in-memory store.
  std::string target = "memory";
  if (checkpointer != Py_None) {
    auto given = text_of(checkpointer, "checkpointer");
    if (!given) return nullptr;
    target = std::move(*given);
  }
  auto store = [&] {
    ReleasedGil released;  // a database may take a while to answer
    return store::open_store(target, options);
  }();
  if (PyErr_Occurred()) return nullptr;  // Ctrl-C during a wait for the store
  if (!store) {
    // The store's own error kind is mapped to the matching quennal.Error subclass.
    set_error(engine::error_kind(store.error().kind()), store.error().message());
    return nullptr;
  }
  return std::move(*store);
}

// What a graph's constructor binds to its definition, as the caller gave it.
struct BindingArguments {
  // nodes starts as null because argument parsing always fills it (it is required). The others
  // default to None.
  PyObject* nodes = nullptr;
  PyObject* conditions = Py_None;
  PyObject* tools = Py_None;
  PyObject* reducers = Py_None;
  PyObject* subgraphs = Py_None;  // graphs by the subgraphId of the nodes they run as
  PyObject* checkpointer = Py_None;
};

// Binds the nodes, conditions, tools and reducers to the definition and
// makes the object over the checkpoint store, or raises ValueError listing
// every problem. Engine faults escape to the caller's guard.
PyObject* make_graph(PyTypeObject* type, graph::GraphDefinition definition,
                     const BindingArguments& given, const store::StoreOptions& options) {
  // Unlike the other mappings, nodes must be a dict; None is rejected.
  if (!PyDict_Check(given.nodes)) {
    PyErr_SetString(PyExc_TypeError, "nodes must be a dict of node id to binding");
    return nullptr;
  }
  if (!check_mapping(given.conditions, "conditions") || !check_mapping(given.tools, "tools") ||
      !check_mapping(given.reducers, "reducers") || !check_mapping(given.subgraphs, "subgraphs")) {
    return nullptr;
  }
  engine::GraphBindings bindings;
  // One HeldObjects is shared by every callable binding, and the finished object takes ownership
  // of it through Held.
  auto held = std::make_shared<HeldObjects>();
  auto node = [&](PyObject* item, const std::string& id) -> std::optional<engine::NodeBinding> {
    if (const engine::UserGraph* child = user_graph(item)) {
      held->hold(item);  // its bindings, seen by the collector through this graph
      // The node runs its own copy of the child's UserGraph, shared through a const pointer.
      return std::make_shared<const engine::UserGraph>(*child);
    }
    // python_node receives held and the node id along with the callable.
    if (PyCallable_Check(item)) return python_node(held, item, id);
    return std::nullopt;
  };
  auto condition = [&](PyObject* item,
                       const std::string&) -> std::optional<engine::ConditionBinding> {
    if (PyCallable_Check(item)) return python_condition(held, item);
    return std::nullopt;
  };
  // Nodes are read before subgraphs so read_subgraphs can skip nodes that already have a binding.
  // The || chain stops at the first failure, with its exception set.
  if (!read_bindings(given.nodes, "nodes", "a callable, a dict or a quennal.Graph", node,
                     bindings.nodes) ||
      !read_bindings(given.conditions, "conditions", "a callable or a dict", condition,
                     bindings.conditions) ||
      !read_tools(given.tools, held, bindings.tools) ||
      !read_reducers(given.reducers, held, bindings.reducers) ||
      !read_subgraphs(given.subgraphs, definition, node, bindings.nodes)) {
    return nullptr;
  }
  // The store is opened only after every binding has been read, so bad bindings never open a
  // store.
  std::shared_ptr<runtime::Checkpointer> store = open_checkpointer(given.checkpointer, options);
  if (!store) return nullptr;
  // build consumes the definition, the bindings and the store. It reports every problem as a list
  // rather than stopping at the first.
  std::expected<engine::UserGraph, std::vector<std::string>> built = [&] {
    ReleasedGil released;  // components build their indexes here
    return engine::UserGraph::build(std::move(definition), std::move(bindings), std::move(store));
  }();
  if (!built) {
    std::string message = "invalid graph:";
    // With two problems a and b, the message is "invalid graph:\n- a\n- b".
    for (const std::string& problem : built.error()) message += "\n- " + problem;
    set_error(engine::ErrorKind::kInvalidGraph, message);
    return nullptr;
  }
  // The unique_ptrs own both objects until allocation succeeds, so a failed PyType_GenericAlloc
  // frees them.
  auto graph = std::make_unique<engine::UserGraph>(std::move(*built));
  auto kept = std::make_unique<Held>(std::move(held));
  // The new object is zeroed, so graph_traverse sees held as null until it is set below.
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<GraphObject*>(self)->graph = graph.release();
  reinterpret_cast<GraphObject*>(self)->held = kept.release();
  return self;
}

// The settings of a graph's store: lease_seconds and memory_threads.
std::optional<store::StoreOptions> read_store_options(double lease_seconds,
                                                      Py_ssize_t memory_threads) {
  // store_options checks both values; its error text is raised as quennal.Error.
  auto options = store::store_options(lease_seconds, memory_threads);
  if (!options) {
    set_error(engine::ErrorKind::kGeneral, options.error());
    return std::nullopt;
  }
  return *options;
}

// What Graph(...) and Graph.from_yaml(...) take: the graph's source (named
// source_name) first, then the bindings and the store's settings.
struct GraphArguments {
  PyObject* source = nullptr;
  BindingArguments given;
  double lease_seconds = kDefaultLeaseSeconds;
  Py_ssize_t memory_threads = kDefaultMemoryThreads;
};

bool parse_graph_arguments(PyObject* args, PyObject* kwargs, const char* source_name,
                           const char* function, GraphArguments& parsed) {
  const char* keywords[] = {source_name,      "nodes",     "conditions",   "tools",
                            "reducers",       "subgraphs", "checkpointer", "lease_seconds",
                            "memory_threads", nullptr};
  // source and nodes are required, and conditions and tools are optional positionals. After $
  // everything is keyword-only: d reads a double and n a Py_ssize_t. The text after the colon
  // names the function in argument errors.
  const std::string format = std::string("OO|OO$OOOdn:") + function;
  BindingArguments& given = parsed.given;
  // Every object pointer filled here is a borrowed reference owned by args or kwargs.
  return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                     &parsed.source, &given.nodes, &given.conditions, &given.tools,
                                     &given.reducers, &given.subgraphs, &given.checkpointer,
                                     &parsed.lease_seconds, &parsed.memory_threads) != 0;
}

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  GraphArguments parsed;
  if (!parse_graph_arguments(args, kwargs, "definition", "Graph", parsed)) return nullptr;
  return guard_faults([&]() -> PyObject* {
    // The order is store options, then the definition, then make_graph, so bad options are
    // reported before the definition is read.
    auto options = read_store_options(parsed.lease_seconds, parsed.memory_threads);
    if (!options) return nullptr;
    auto read = read_definition(parsed.source);
    if (!read) return nullptr;
    return make_graph(type, std::move(*read), parsed.given, *options);
  });
}

// cls is the class the method was called on (METH_CLASS), so a subclass builds an instance of
// itself.
PyObject* graph_from_yaml(PyObject* cls, PyObject* args, PyObject* kwargs) {
  GraphArguments parsed;
  if (!parse_graph_arguments(args, kwargs, "yaml", "from_yaml", parsed)) return nullptr;
  return guard_faults([&]() -> PyObject* {
    auto options = read_store_options(parsed.lease_seconds, parsed.memory_threads);
    if (!options) return nullptr;
    auto text = text_of(parsed.source, "yaml");
    if (!text) return nullptr;
    auto compiled = [&] {
      ReleasedGil released;
      // The YAML is compiled without the lock, and any compile error is raised as
      // quennal.InvalidGraph.
      return dsl::compile_graph_yaml(*text);
    }();
    if (!compiled) {
      set_error(engine::ErrorKind::kInvalidGraph, compiled.error().message());
      return nullptr;
    }
    return make_graph(reinterpret_cast<PyTypeObject*>(cls), std::move(*compiled), parsed.given,
                      *options);
  });
}

// The outcome's dict: see engine::outcome_record.
PyObject* outcome_dict(const runtime::RunEnd& end) {
  return to_python(engine::outcome_record(end));
}

// A dict of channels that may be None (no channels).
std::optional<runtime::UpdateMap> read_channels(PyObject* object, const char* what) {
  // None means an empty update map. Anything other than None or a dict fails inside
  // to_json_object.
  if (object == Py_None) return runtime::UpdateMap{};
  return to_json_object(object, what);
}

// A thread id argument: a str that every store takes.
std::optional<std::string> read_thread_id(PyObject* thread_id) {
  auto given = text_of(thread_id, "thread_id");
  if (!given) return std::nullopt;
  // thread_id_problem returns a message for an id that some store rejects, so the same ids work
  // with every checkpointer.
  if (auto problem = store::thread_id_problem(*given)) {
    set_error(engine::ErrorKind::kGeneral, *problem);
    return std::nullopt;
  }
  return given;
}

// An optional checkpoint id argument: None or a str.
bool read_checkpoint_id(PyObject* checkpoint_id, std::optional<std::string>& id) {
  // None leaves id empty; the engine calls then use the latest checkpoint.
  if (checkpoint_id == Py_None) return true;
  id = text_of(checkpoint_id, "checkpoint_id");
  return id.has_value();
}

// The on_event argument (None or a callable) and tokens, which needs one.
bool read_listener(PyObject* on_event, bool tokens, engine::Listener& listener) {
  listener.tokens = tokens;
  if (on_event == Py_None) {
    // Asking for tokens without on_event is refused, because nothing would receive the token
    // events.
    if (!tokens) return true;
    PyErr_SetString(PyExc_TypeError, "tokens=True needs an on_event callable to take them");
    return false;
  }
  if (!PyCallable_Check(on_event)) {
    PyErr_SetString(PyExc_TypeError, "on_event must be a callable");
    return false;
  }
  // python_subscriber wraps the callable as the engine's event listener.
  listener.on_event = python_subscriber(on_event);
  return true;
}

// Raises a failure of engine work as its quennal.Error class.
void raise_error(const runtime::RuntimeError& error) {
  // Adds the "runtime error: " prefix and maps the error's kind to its class.
  set_error(engine::error_kind(error.kind()), "runtime error: " + error.message());
}

void raise_error(const engine::ResumeError& error) {
  // A ResumeError holds either refused decisions, raised as plain quennal.Error with their own
  // text, or a RuntimeError.
  if (const auto* refused = std::get_if<engine::RefusedDecisions>(&error)) {
    set_error(engine::ErrorKind::kGeneral, refused->message);
    return;
  }
  raise_error(std::get<runtime::RuntimeError>(error));
}

// Does the engine work with the interpreter lock released; a RuntimeError
// becomes quennal.Error("runtime error: ...") of its kind's class, refused
// decisions quennal.Error with their text, a value becomes Python's by
// to_python. Work nested too deeply in other runs raises RecursionError.
template <typename Work, typename ToPython>
PyObject* engine_call(Work&& work, ToPython&& to_python_value) {
  // NestedRun limits how deeply engine work can nest inside other runs; when it refuses, the
  // exception is already set.
  NestedRun nested;
  if (!nested.entered()) return nullptr;
  return guard_faults([&]() -> PyObject* {
    // Log levels are refreshed while the lock is still held, before the engine work runs.
    refresh_log_levels();
    auto result = [&] {
      ReleasedGil released;
      return work();
    }();
    // An exception raised while the lock was released, for example by a signal handler, takes
    // precedence over whatever the work returned.
    if (PyErr_Occurred()) return nullptr;
    if (!result) {
      raise_error(result.error());
      return nullptr;
    }
    // The converter runs with the lock held, because it builds Python objects.
    return to_python_value(*result);
  });
}

const engine::UserGraph& graph_of(PyObject* self) {
  // Assumes self is a Graph whose graph has not been cleared.
  return *reinterpret_cast<GraphObject*>(self)->graph;
}

// A run's outcome as a quennal.RunOutcome: its fields, and its path for pictures.
auto outcome_of(PyObject* self) {
  // The closure captures self, so the RunOutcome built for a run refers back to this graph. The
  // outcome's path is moved into it.
  return [self](engine::RunOutcome& outcome) {
    return run_outcome(self, outcome_dict(outcome), std::move(outcome.path));
  };
}

PyObject* graph_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input", "thread_id", "on_event", "tokens", "_control", nullptr};
  PyObject* input = nullptr;
  PyObject* thread_id = Py_None;
  PyObject* on_event = Py_None;
  int tokens = 0;
  PyObject* control = Py_None;
  // input is required and everything after $ is keyword-only. p turns tokens into 0 or 1.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOpO:run", const_cast<char**>(keywords),
                                   &input, &thread_id, &on_event, &tokens, &control)) {
    return nullptr;
  }
  // run_control_token reads the private _control argument; a failure leaves an exception set.
  auto cancel = run_control_token(control);
  if (!cancel) return nullptr;
  auto channels = read_channels(input, "input");
  if (!channels) return nullptr;
  std::string thread;
  // Without thread_id each call starts a new thread with an id the engine generates.
  if (thread_id == Py_None) {
    thread = engine::new_thread_id();
  } else {
    auto given = read_thread_id(thread_id);
    if (!given) return nullptr;
    thread = std::move(*given);
  }
  engine::Listener listener;
  if (!read_listener(on_event, tokens != 0, listener)) return nullptr;
  const engine::UserGraph& graph = graph_of(self);
  // The work lambda captures by reference and moves the thread id, channels, listener and cancel
  // token into graph.run while the lock is released.
  return engine_call(
      [&] {
        return graph.run(graph::RunId(std::move(thread)), std::move(*channels), std::move(listener),
                         std::move(*cancel));
      },
      outcome_of(self));
}

// A list of tool names: None or a list of str.
std::optional<std::vector<std::string>> read_tool_names(PyObject* approve) {
  std::vector<std::string> names;
  // None means no tool is approved.
  if (approve == Py_None) return names;
  // A tuple is accepted too; to_json turns either form into a JSON array.
  if (!PyList_Check(approve) && !PyTuple_Check(approve)) {
    PyErr_SetString(PyExc_TypeError, "approve must be a list of tool names");
    return std::nullopt;
  }
  auto value = to_json(approve, "approve");
  if (!value) return std::nullopt;
  for (json::Value& name : value->as_array()) {
    // A non-string entry, such as ["search", 3], fails with the same message.
    if (!name.is_string()) {
      PyErr_SetString(PyExc_TypeError, "approve must be a list of tool names");
      return std::nullopt;
    }
    names.push_back(std::move(name.as_string()));
  }
  return names;
}

PyObject* graph_resume(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"thread_id", "update", "decisions", "approve", "checkpoint_id",
                                   "on_event",  "tokens", "_control",  nullptr};
  PyObject* thread_id = nullptr;
  PyObject* update = Py_None;
  PyObject* decisions = Py_None;
  PyObject* approve = Py_None;
  PyObject* checkpoint_id = Py_None;
  PyObject* on_event = Py_None;
  int tokens = 0;
  PyObject* control = Py_None;
  // thread_id is required and update may be given positionally. Everything after $ is
  // keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOpO:resume", const_cast<char**>(keywords),
                                   &thread_id, &update, &decisions, &approve, &checkpoint_id,
                                   &on_event, &tokens, &control)) {
    return nullptr;
  }
  auto cancel = run_control_token(control);
  if (!cancel) return nullptr;
  auto thread = read_thread_id(thread_id);
  if (!thread) return nullptr;
  auto channels = read_channels(update, "update");
  if (!channels) return nullptr;
  // Checked first so that anything other than None or a dict gets the plain "decisions must be a
  // dict" message.
  if (!check_mapping(decisions, "decisions")) return nullptr;
  auto by_call = read_channels(decisions, "decisions");
  if (!by_call) return nullptr;
  auto approved = read_tool_names(approve);
  if (!approved) return nullptr;
  std::optional<std::string> from;
  if (!read_checkpoint_id(checkpoint_id, from)) return nullptr;
  engine::Listener listener;
  if (!read_listener(on_event, tokens != 0, listener)) return nullptr;
  const engine::UserGraph& graph = graph_of(self);
  return engine_call(
      [&] {
        // The decisions by call id and the approved tool names go to resume together as one braced
        // value.
        return graph.resume(graph::RunId(std::move(*thread)), std::move(*channels),
                            {std::move(*by_call), std::move(*approved)}, std::move(from),
                            std::move(listener), std::move(*cancel));
      },
      outcome_of(self));
}

// The history's lines as dicts (see engine::history_line), oldest first.
PyObject* history_list(const std::vector<runtime::CheckpointSummary>& history) {
  // The list is created at its final size. Each slot is filled once, and PyList_SetItem takes
  // ownership of the item.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(history.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < history.size(); ++i) {
    PyObject* item = to_python(engine::history_line(history[i]));
    if (item == nullptr) {
      // Dropping the list also drops the items already placed; slots not yet filled are null,
      // which list deallocation skips.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list;
}

PyObject* graph_history(PyObject* self, PyObject* thread_id) {
  auto thread = read_thread_id(thread_id);
  if (!thread) return nullptr;
  const engine::UserGraph& graph = graph_of(self);
  // history_list converts the engine's summaries once the lock is held again.
  return engine_call([&] { return graph.history(graph::RunId(std::move(*thread))); }, history_list);
}

PyObject* graph_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"thread_id", "checkpoint_id", nullptr};
  PyObject* thread_id = nullptr;
  PyObject* checkpoint_id = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:state", const_cast<char**>(keywords),
                                   &thread_id, &checkpoint_id)) {
    return nullptr;
  }
  auto thread = read_thread_id(thread_id);
  if (!thread) return nullptr;
  std::optional<std::string> id;
  if (!read_checkpoint_id(checkpoint_id, id)) return nullptr;
  const engine::UserGraph& graph = graph_of(self);
  return engine_call([&] { return graph.state(graph::RunId(std::move(*thread)), id); },
                     [](runtime::Checkpoint& checkpoint) {
                       // The checkpoint's state, suspension and failure are wrapped as a RunEnd,
                       // so state() returns a dict shaped like run()'s outcome.
                       return outcome_dict(runtime::RunEnd{std::move(checkpoint.state),
                                                           std::move(checkpoint.suspension),
                                                           std::move(checkpoint.failure)});
                     });
}

PyObject* graph_update_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"thread_id", "update", "as_node", nullptr};
  PyObject* thread_id = nullptr;
  PyObject* update = nullptr;
  PyObject* as_node = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:update_state", const_cast<char**>(keywords),
                                   &thread_id, &update, &as_node)) {
    return nullptr;
  }
  auto thread = read_thread_id(thread_id);
  if (!thread) return nullptr;
  // None passes this check and is read as an empty update.
  if (!check_mapping(update, "update")) return nullptr;
  auto channels = read_channels(update, "update");
  if (!channels) return nullptr;
  std::optional<graph::NodeId> writer;
  // Without as_node the update has no writer node.
  if (as_node != Py_None) {
    auto node = text_of(as_node, "as_node");
    if (!node) return nullptr;
    writer = graph::NodeId(std::move(*node));
  }
  const engine::UserGraph& graph = graph_of(self);
  return engine_call(
      [&] {
        return graph.update_state(graph::RunId(std::move(*thread)), std::move(*channels),
                                  std::move(writer));
      },
      [](graph::GraphState& state) { return outcome_dict(runtime::RunEnd{std::move(state)}); });
}

int graph_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to their type, so traverse must visit it.
  Py_VISIT(Py_TYPE(self));
  const Held* held = reinterpret_cast<GraphObject*>(self)->held;
  // held is null before make_graph sets it and after graph_clear, so there is nothing to visit
  // then.
  return held != nullptr ? (*held)->traverse(visit, arg) : 0;
}

// Drops the graph and what its bindings hold, breaking any cycle through
// them.
int graph_clear(PyObject* self) {
  auto* graph = reinterpret_cast<GraphObject*>(self);
  // std::exchange sets each field to null before deleting it, so any traverse or clear that runs
  // while the objects are destroyed finds null. Deleting held drops Python references.
  delete std::exchange(graph->graph, nullptr);
  delete std::exchange(graph->held, nullptr);
  return 0;
}

PyObject* graph_delete_thread(PyObject* self, PyObject* thread_id) {
  auto thread = read_thread_id(thread_id);
  if (!thread) return nullptr;
  const engine::UserGraph& graph = graph_of(self);
  return engine_call(
      [&]() -> std::expected<std::monostate, runtime::RuntimeError> {
        auto deleted = graph.delete_thread(graph::RunId(std::move(*thread)));
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return std::monostate{};
      },
      [](std::monostate) { return Py_NewRef(Py_None); });
}

void graph_dealloc(PyObject* self) {
  // Untracking comes first, so the collector never traverses an object that is half torn down.
  PyObject_GC_UnTrack(self);
  graph_clear(self);
  free_instance(self);
}

// from_yaml is marked METH_CLASS, so Graph.from_yaml receives the class as its first argument.
// Entries with a null docstring have no __doc__.
PyMethodDef kGraphMethods[] = {
    {"from_yaml", with_keywords(graph_from_yaml), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_yaml($cls, yaml, nodes, conditions=None, tools=None, *, reducers=None,\n"
     "                subgraphs=None, checkpointer=None, lease_seconds=30.0,\n"
     "                memory_threads=10000)\n--\n\n"
     "Build a graph from the graph DSL (YAML text), with its nodes bound as for\n"
     "Graph(). Raises quennal.InvalidGraph when the YAML does not compile or the\n"
     "graph cannot be built."},
    {"run", with_keywords(graph_run), METH_VARARGS | METH_KEYWORDS,
     "run($self, input, *, thread_id=None, on_event=None, tokens=False)\n--\n\n"
     "Run the graph from its entry node with the input channels (a dict) until it\n"
     "completes, suspends or fails, and return the outcome: a dict with \"status\",\n"
     "\"channels\", \"currentNode\", \"step\", \"checkpointId\", \"threadId\" and, for a\n"
     "suspended run, \"reason\" and \"waitingFor\" (the interrupt's payload).\n"
     "thread_id names the run (a fresh one is made when it is None); on a thread\n"
     "whose last run completed, the run goes on from its final channels with the\n"
     "input merged in (the thread's next turn). on_event is\n"
     "called with each event, as a dict, while the run goes on; an exception it\n"
     "raises stops the run and propagates. With tokens=True, agents ask their\n"
     "models for streamed replies and on_event also gets a \"token\" event\n"
     "(\"modelCall\", \"text\") for each piece of a reply as it arrives. Other\n"
     "Python threads run while the engine works."},
    {"resume", with_keywords(graph_resume), METH_VARARGS | METH_KEYWORDS,
     "resume($self, thread_id, update=None, *, decisions=None, approve=None, checkpoint_id=None,\n"
     "       on_event=None, tokens=False)\n--\n\n"
     "Continue a thread from its latest checkpoint, or from checkpoint_id (going\n"
     "back and forking the run), with update (a dict) merged into the channels,\n"
     "and return the outcome as run() does (on_event and tokens too). A run\n"
     "suspended at a human gate goes on past it; one suspended by a node's\n"
     "interrupt runs that node again; a failed\n"
     "one retries its failed node. An agent waiting for approval of tool calls\n"
     "takes decisions, a dict from call id to \"approve\", \"reject\",\n"
     "{\"reject\": reason} or {\"edit\": arguments}; approve lists tools whose\n"
     "waiting calls are all approved. Resuming a completed run, or deciding on a\n"
     "call nobody waits on, raises quennal.Error; a thread another worker is\n"
     "running, quennal.ThreadBusy; one another worker continued first,\n"
     "quennal.CheckpointConflict."},
    {"history", reinterpret_cast<PyCFunction>(graph_history), METH_O,
     "history($self, thread_id, /)\n--\n\n"
     "The thread's checkpoints, oldest first, as dicts with \"id\", \"step\",\n"
     "\"status\", \"node\", \"time\" (milliseconds since the epoch, as text),\n"
     "\"parent\" (the checkpoint it grew from, None for the thread's first) and\n"
     "\"writers\" (the nodes whose work it records; empty for input or an update).\n"
     "A resume from an earlier checkpoint starts a branch: parents form a tree.\n"
     "state(thread_id, checkpoint_id) gives each one's channels."},
    {"state", with_keywords(graph_state), METH_VARARGS | METH_KEYWORDS,
     "state($self, thread_id, checkpoint_id=None)\n--\n\n"
     "The thread's latest state, or its state at checkpoint_id, shaped as run()'s\n"
     "outcome: with what a suspended run waits for and why a failed one failed.\n"
     "Raises quennal.Error for a thread without checkpoints or an unknown id."},
    {"update_state", with_keywords(graph_update_state), METH_VARARGS | METH_KEYWORDS,
     "update_state($self, thread_id, update, as_node=None)\n--\n\n"
     "Write a new checkpoint of the thread with update (a dict) merged into its\n"
     "channels through their reducers, running nothing, and return its state as\n"
     "state() does. With as_node the update counts as that node's output and the\n"
     "thread goes on where the node's edges lead; without, it stays where it\n"
     "stood. The next run() or resume() goes on from it. An undeclared channel or\n"
     "node raises quennal.Error; a thread another worker is running,\n"
     "quennal.ThreadBusy."},
    {"delete_thread", reinterpret_cast<PyCFunction>(graph_delete_thread), METH_O,
     "delete_thread($self, thread_id, /)\n--\n\n"
     "Delete the thread's checkpoints from the store; an unknown thread is no error.\n"
     "Raises quennal.ThreadBusy while a worker runs the thread."},
    {"_repr_markdown_", graph_repr_markdown, METH_NOARGS, nullptr},
    {"_repr_mimebundle_", with_keywords(graph_repr_mimebundle), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef KEYWORDS

// Py_tp_new, dealloc, traverse and clear complete the collector support that Py_TPFLAGS_HAVE_GC in
// kGraphSpec requires.
PyType_Slot kGraphSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Graph(definition, nodes, conditions=None, tools=None, *, reducers=None,\n"
         "      subgraphs=None, checkpointer=None, lease_seconds=30.0,\n"
         "      memory_threads=10000)\n--\n\n"
         "A runnable graph. definition is a graph definition as JSON text or as a\n"
         "dict of the same shape. nodes maps every node id (but human gates) to its\n"
         "work: a Python function of the channels, {\"component\": kind, \"params\":\n"
         "{...}}, {\"agent\": ...}, or another quennal.Graph run as the node (a\n"
         "subgraph; subgraphs maps a subgraphId to the graph that nodes naming it\n"
         "run, without an entry in nodes). conditions maps condition names to a Python\n"
         "function of the channels or to {\"channel\": name, \"equals\": value}.\n"
         "tools maps tool names to Python functions for agent nodes. reducers maps\n"
         "declared channels to a function f(current, update) returning what the\n"
         "channel holds next, in place of the reducer they declare. Everything is\n"
         "checked and built once; quennal.InvalidGraph lists every problem found. One graph\n"
         "may be run from many threads at once. checkpointer names where every\n"
         "run's checkpoints go, so its threads can be resumed: \"memory\" (the\n"
         "default, living with the graph), a SQLite file (\"sqlite:///path/runs.db\"\n"
         "or a plain path) or a PostgreSQL database (\"postgresql://...\").\n"
         "A thread runs in one worker at a time: a durable store's lease on it\n"
         "lapses lease_seconds after its worker crashed. The in-memory store keeps\n"
         "memory_threads threads, dropping the oldest completed ones first.")},
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(graph_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(graph_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(graph_repr)},
    {Py_tp_methods, kGraphMethods},
    {0, nullptr},
};

// A base type: the package's Graph adds the asyncio methods written in Python.
PyType_Spec kGraphSpec = {"quennal.Graph", sizeof(GraphObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
                          kGraphSlots};

}  // namespace

bool add_graph_type(PyObject* module) {
  // g_graph_type keeps its own strong reference for the life of the process, and the module gets a
  // separate one.
  g_graph_type = PyType_FromSpec(&kGraphSpec);  // kept for the life of the process
  return g_graph_type != nullptr && PyModule_AddObjectRef(module, "Graph", g_graph_type) == 0;
}

const graph::GraphDefinition* graph_definition(PyObject* object) {
  // Null for any object that is not a Graph, or for a graph that has been cleared.
  const engine::UserGraph* graph = user_graph(object);
  return graph != nullptr ? &graph->definition() : nullptr;
}

runtime::RunPath whole_path(PyObject* graph, runtime::RunPath path) {
  // Only a path that continues an earlier run of the thread is extended. A history that cannot be
  // read leaves the path as it was.
  if (!path.continues) return path;
  auto history = graph_of(graph).history(path.continues->thread);
  if (!history) return path;
  // Joins the path with the thread's history through with_earlier_steps, so the whole run can be
  // shown.
  return runtime::with_earlier_steps(std::move(path), *history);
}

}  // namespace quennal::py
