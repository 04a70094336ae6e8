// The module frame: initialisation, the function table, argument binding and
// the mapping of outcomes to Python values and exceptions. Built against the
// limited API, so one binary serves every Python 3 from 3.11 on. The module
// is quennal._native; the quennal package around it shows its names.
#include <Python.h>

#include <array>
#include <new>
#include <optional>
#include <string_view>

#include "engine/core.h"
#include "py-bindings/callables.h"
#include "py-bindings/channel_view.h"
#include "py-bindings/component_object.h"
#include "py-bindings/convert.h"
#include "py-bindings/faults.h"
#include "py-bindings/graph_object.h"
#include "py-bindings/logging_sink.h"
#include "py-bindings/python_helpers.h"
#include "py-bindings/render_function.h"
#include "py-bindings/run_control.h"
#include "py-bindings/signals.h"
#include "py-bindings/type_slots.h"
#include "py-bindings/version.h"

namespace quennal::py {
namespace {

// A bound text argument: a view into the str's cached UTF-8 form, which lives
// as long as the argument object does.
using Text = std::optional<std::string_view>;

// Converts one argument; an absent or None optional stays nullopt. Returns
// false with a Python error set when the argument is not a str.
bool to_text(const char* function, const char* parameter, PyObject* object, bool optional,
             Text& text) {
  // A parameter left out of the call is still NULL after parsing, so it reads as nullopt here.
  // None counts as absent only for an optional parameter, so None for a required one falls through
  // to the TypeError below.
  if (object == nullptr || (optional && object == Py_None)) {
    text.reset();
    return true;
  }
  if (!PyUnicode_Check(object)) {
    // PyType_GetName gives a new reference, released once the message is formatted. If even that
    // call fails, its own error stays set and the TypeError is never raised.
    PyObject* type_name = PyType_GetName(Py_TYPE(object));
    if (type_name == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %U", function, parameter,
                 type_name);
    Py_DECREF(type_name);
    return false;
  }
  Py_ssize_t size = 0;
  // The size is taken instead of relying on the terminator, so a str with embedded NUL characters
  // keeps its full length in the view. The UTF-8 buffer belongs to the str, which is why Text can
  // be a plain view.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;  // the interpreter's own encoding error
  text = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// Binds up to N parameters by position or keyword, then converts them.
template <std::size_t N>
bool bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    const std::array<const char*, N>& names, std::size_t required,
                    std::array<Text, N>& texts) {
  // The keyword list must end in a null entry for PyArg_ParseTupleAndKeywords. The extra slot at
  // index N stays value-initialised to nullptr for that purpose.
  std::array<char*, N + 1> keywords{};
  for (std::size_t i = 0; i < N; ++i) keywords[i] = const_cast<char*>(names[i]);
  // These start as nullptr, so an optional argument the caller leaves out stays nullptr. to_text
  // then reads it as absent.
  std::array<PyObject*, N> objects{};
  // "OO|O:name" style format: required first, then optional.
  std::string format(required, 'O');
  // For example, resolve_model (N=3, required=1) gets "O|OO:resolve_model", and run_component
  // (N=3, required=3) gets "OOO:run_component" with no '|'. The text after ':' names the function
  // in the parser's own error messages.
  if (required < N) format += '|' + std::string(N - required, 'O');
  format += ':';
  format += function;
  bool parsed;
  // The parser is variadic with one output pointer per 'O', so N picks at compile time how many
  // pointers are passed.
  if constexpr (N == 1) {
    parsed =
        PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords.data(), &objects[0]);
  } else if constexpr (N == 2) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords.data(), &objects[0],
                                         &objects[1]);
  } else {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords.data(), &objects[0],
                                         &objects[1], &objects[2]);
  }
  if (!parsed) return false;
  // i >= required marks the trailing parameters as optional, matching where the '|' was placed in
  // the format.
  for (std::size_t i = 0; i < N; ++i) {
    if (!to_text(function, names[i], objects[i], i >= required, texts[i])) return false;
  }
  return true;
}

// Builds a str straight from the compiled-in constant, with no engine call and no argument
// parsing.
PyObject* engine_version(PyObject*, PyObject*) { return PyUnicode_FromString(kEngineVersion); }

PyObject* validate_graph_json(PyObject*, PyObject* args, PyObject* kwargs) {
  std::array<Text, 1> t;
  if (!bind_arguments("validate_graph_json", args, kwargs, std::array{"definition_json"}, 1, t)) {
    return nullptr;
  }
  // t[0] is dereferenced without a check because the parameter is required, so bind_arguments has
  // set it. The view stays valid during the engine call because the caller holds the argument
  // object for the whole call.
  return run_released([&] { return engine::validate_graph_json(*t[0]); });
}

PyObject* compile_graph_yaml(PyObject*, PyObject* args, PyObject* kwargs) {
  std::array<Text, 1> t;
  if (!bind_arguments("compile_graph_yaml", args, kwargs, std::array{"yaml"}, 1, t)) return nullptr;
  return run_released([&] { return engine::compile_graph_yaml(*t[0]); });
}

PyObject* resolve_model(PyObject*, PyObject* args, PyObject* kwargs) {
  std::array<Text, 3> t;
  if (!bind_arguments("resolve_model", args, kwargs,
                      std::array{"tier", "available_json", "override_json"}, 1, t)) {
    return nullptr;
  }
  // Only tier is required. t[1] and t[2] go to the engine as optionals, nullopt when omitted or
  // passed as None.
  return run_released([&] { return engine::resolve_model(*t[0], t[1], t[2]); });
}

PyObject* available_providers(PyObject*, PyObject*) {
  return run_released([] { return engine::available_providers(); });
}

PyObject* list_components(PyObject*, PyObject*) {
  return run_released([] { return engine::list_components(); });
}

PyObject* list_prebuilt(PyObject*, PyObject*) {
  return run_released([] { return engine::list_prebuilt(); });
}

PyObject* run_component(PyObject*, PyObject* args, PyObject* kwargs) {
  std::array<Text, 3> t;
  if (!bind_arguments("run_component", args, kwargs,
                      std::array{"kind", "params_json", "channels_json"}, 3, t)) {
    return nullptr;
  }
  // All three parameters are required (required == 3), so each of the three views is set and may
  // be dereferenced.
  return run_released([&] { return engine::run_component(*t[0], *t[1], *t[2]); });
}

PyObject* run_prebuilt(PyObject*, PyObject* args, PyObject* kwargs) {
  std::array<Text, 3> t;
  if (!bind_arguments("run_prebuilt", args, kwargs,
                      std::array{"name", "input_json", "options_json"}, 2, t)) {
    return nullptr;
  }
  // Of the functions here, only run_prebuilt refreshes the log levels. It does so after binding
  // and before the engine call, with the interpreter lock still held, as refresh_log_levels
  // requires. The engine's thresholds then match the loggers' levels at the moment this run
  // starts.
  refresh_log_levels();
  return run_released([&] { return engine::run_prebuilt(*t[0], *t[1], t[2]); });
}

// The "name(...)\n--\n\n" prefix of each docstring is the form from which Python reads a text
// signature for introspection. Functions taking keywords go through with_keywords to fit
// METH_VARARGS | METH_KEYWORDS. The all-null entry at the end stops the loop in add_functions.
PyMethodDef kFunctions[] = {
    {"engine_version", engine_version, METH_NOARGS,
     "engine_version()\n--\n\n"
     "The version of the bound quennal engine, as plain text (not JSON)."},
    {"validate_graph_json", with_keywords(validate_graph_json), METH_VARARGS | METH_KEYWORDS,
     "validate_graph_json(definition_json)\n--\n\n"
     "Validate a graph definition (JSON string). Returns a JSON array of validation\n"
     "errors \xe2\x80\x94 empty (`[]`) when the graph is structurally sound. Raises `ValueError`\n"
     "on malformed JSON."},
    {"compile_graph_yaml", with_keywords(compile_graph_yaml), METH_VARARGS | METH_KEYWORDS,
     "compile_graph_yaml(yaml)\n--\n\n"
     "Compile graph DSL YAML into a validated `GraphDefinition` (JSON string).\n"
     "Raises `ValueError` on parse, DSL, or structural validation failure."},
    {"resolve_model", with_keywords(resolve_model), METH_VARARGS | METH_KEYWORDS,
     "resolve_model(tier, available_json=None, override_json=None)\n--\n\n"
     "Resolve a capability tier to a concrete `{ provider, model, recommended }`\n"
     "JSON object. `tier` is \"frontier\", \"balanced\", \"fast\" or \"creative\".\n"
     "`available_json`, a JSON array of provider names, stands for the providers\n"
     "that the environment makes usable; `override_json`, a JSON object with\n"
     "optional \"provider\" and \"model\" members, forces either. Raises `ValueError`\n"
     "on an unknown tier or provider and on malformed JSON."},
    {"available_providers", available_providers, METH_NOARGS,
     "available_providers()\n--\n\n"
     "The providers usable in the current process env (a JSON array of provider\n"
     "strings): \"anthropic\" when ANTHROPIC_API_KEY is set and not empty,\n"
     "\"mistral\" likewise for MISTRAL_API_KEY, \"ollama\" when QUENNAL_USE_OLLAMA is \"1\"."},
    {"list_components", list_components, METH_NOARGS,
     "list_components()\n--\n\n"
     "The component kinds the registry knows how to build (JSON array of strings)."},
    {"list_prebuilt", list_prebuilt, METH_NOARGS,
     "list_prebuilt()\n--\n\n"
     "Every prebuilt micro-agent definition (JSON array, camelCase)."},
    {"run_component", with_keywords(run_component), METH_VARARGS | METH_KEYWORDS,
     "run_component(kind, params_json, channels_json)\n--\n\n"
     "Run a single component handler entirely inside the engine: `kind` is one of\n"
     "`list_components()`, `params_json` its parameter object and `channels_json`\n"
     "a JSON object of input channels. Returns the channel updates as a JSON\n"
     "object. Raises `ValueError` on an unknown kind, a bad parameter or\n"
     "malformed JSON."},
    {"run_prebuilt", with_keywords(run_prebuilt), METH_VARARGS | METH_KEYWORDS,
     "run_prebuilt(name, input_json, options_json=None)\n--\n\n"
     "Run a prebuilt micro-agent entirely inside the engine: `name` is one of\n"
     "`list_prebuilt()`, `input_json` any JSON value (the run's \"input\" channel)\n"
     "and `options_json` an optional model override, a JSON object with optional\n"
     "\"provider\" and \"model\" members. Returns a JSON object with the final\n"
     "\"channels\", the \"status\" (\"completed\", or \"suspended\" when a tool waits\n"
     "for a person's approval) and the \"resolvedModel\". Raises `ValueError` on an\n"
     "unknown agent or malformed JSON; a provider's failure is reported in the\n"
     "agent's output channel."},
    {nullptr, nullptr, 0, nullptr},
};

#undef KEYWORDS

// Both are set together in create_or_reuse. g_owner_interpreter stays -1 only until the first
// module is created.
PyObject* g_module = nullptr;           // created once per process
std::int64_t g_owner_interpreter = -1;  // the interpreter that created it

constexpr const char* kModuleDoc =
    "The native `quennal` extension module.\n\n"
    "quennal checks, compiles and runs agent graphs natively. The nine functions\n"
    "below take `str` arguments and return a `str`: structured data goes in and\n"
    "comes out as JSON text, and none of them keeps state between calls.\n\n"
    "  engine_version()             the engine's version\n"
    "  validate_graph_json(...)     check a graph definition\n"
    "  compile_graph_yaml(...)      compile the graph DSL into a graph definition\n"
    "  resolve_model(...)           the provider and model for a capability tier\n"
    "  available_providers()        the providers the environment makes usable\n"
    "  list_components()            the built-in component kinds\n"
    "  list_prebuilt()              the prebuilt micro-agents\n"
    "  run_component(...)           run one component on input channels\n"
    "  run_prebuilt(...)            run one prebuilt micro-agent\n\n"
    "Beside them, for your own graphs, with Python values in and out:\n\n"
    "  Graph                        a graph of components, agents and Python\n"
    "                               functions; it keeps its runs in its\n"
    "                               checkpoint store, so a run can be resumed\n"
    "  Component                    one built-in component, run on channels\n"
    "  Command, Interrupt           what a node function may return\n"
    "  RunOutcome                   a run's outcome, which can draw its path\n"
    "  render_graph(...)            draw a graph definition (Mermaid, Graphviz)\n\n"
    "A failure the engine reports raises `ValueError` with the engine's message. A\n"
    "fault inside the engine raises `quennal.InternalFault`, which derives from\n"
    "`BaseException`, so `except Exception` does not catch it.\n\n"
    "Model providers come from the environment: ANTHROPIC_API_KEY, MISTRAL_API_KEY,\n"
    "and QUENNAL_USE_OLLAMA=1 for a local Ollama server. With none of them set, a\n"
    "built-in mock model answers.\n\n"
    "The compiled file imports only under the name `quennal`: keep its file name\n"
    "when copying it.";

// Adds the functions in table order, each also appended to __all__. They
// name the package as their module, where users find them.
bool add_functions(PyObject* module) {
  // __all__ is built from the table, so it names exactly the table's functions, in table order.
  PyObject* all = PyList_New(0);
  if (all == nullptr) return false;
  // One name string is shared by every function object created below. The local reference is
  // dropped after the loop.
  PyObject* module_name = PyUnicode_FromString("quennal");
  bool ok = module_name != nullptr;
  for (PyMethodDef* def = kFunctions; ok && def->ml_name != nullptr; ++def) {
    PyObject* function = PyCFunction_NewEx(def, nullptr, module_name);
    // PyModule_AddObjectRef takes its own reference, so the local one is released right after,
    // whether or not adding succeeded.
    ok = function != nullptr && PyModule_AddObjectRef(module, def->ml_name, function) == 0;
    Py_XDECREF(function);
    if (ok) {
      PyObject* name = PyUnicode_FromString(def->ml_name);
      ok = name != nullptr && PyList_Append(all, name) == 0;
      Py_XDECREF(name);
    }
  }
  Py_XDECREF(module_name);
  // ok short-circuits, so __all__ is attached only when every function went in.
  ok = ok && PyModule_AddObjectRef(module, "__all__", all) == 0;
  Py_DECREF(all);
  return ok;
}

PyObject* create_module(PyObject* name) {
  // The name comes from the import spec, not from kModule.
  PyObject* module = PyModule_NewObject(name);
  if (module == nullptr) return nullptr;
  // The types beside the functions are attributes only, not in __all__.
  if (PyModule_SetDocString(module, kModuleDoc) != 0 ||
      PyModule_AddStringConstant(module, "__version__", kPackageVersion) != 0 ||
      !add_functions(module) || !add_exception_types(module) || !add_graph_type(module) ||
      !add_component_type(module) || !add_channels_type(module) || !add_render_function(module) ||
      !add_python_helpers_function(module) || !add_run_control_type(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// Every import runs this, in whichever interpreter imports: the first
// interpreter owns the one module object, later imports there get it again,
// and any other interpreter is refused.
PyObject* create_or_reuse(PyObject* spec, PyModuleDef*) {
  // A negative id means the lookup failed with a Python error set, which is passed on as the
  // import failure.
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  // A repeated import in the owning interpreter, for example after the module is removed from
  // sys.modules, gets the same object back. Types and hooks are therefore installed only once per
  // process.
  if (g_module != nullptr) {
    if (interpreter != g_owner_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "quennal does not support sub-interpreters: it is already loaded by "
                      "another interpreter of this process");
      return nullptr;
    }
    // This is a new reference for the importer, apart from the cached reference.
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  g_module = create_module(name);
  Py_DECREF(name);
  // A failed first creation leaves g_module null and the owner unset, so a later import starts
  // over.
  if (g_module == nullptr) return nullptr;
  g_owner_interpreter = interpreter;
  // The exit watch and the signal hook are set up right after the first successful creation. A
  // repeated import returns earlier and never reaches this point.
  if (!watch_interpreter_exit()) return nullptr;
  install_signal_hook();
  Py_INCREF(g_module);  // the cached reference lives to the end of the process
  return g_module;
}

// Only a create slot is given, with no exec slot. create_or_reuse fills in the whole module before
// returning it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_or_reuse)},
    {0, nullptr},
};

// Multi-phase initialisation, so that every importing interpreter reaches
// create_or_reuse (single-phase modules are copied into sub-interpreters
// without running any code of ours).
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quennal._native",
    nullptr,  // the docstring is set once, on the one module object
    0,
    nullptr,  // functions are added once, together with __all__
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quennal::py

// PyModuleDef_Init hands the definition itself to the import machinery, which then runs the slots.
// The exported name must match the module's last name part, _native.
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&quennal::py::kModule); }
