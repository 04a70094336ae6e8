#include "py-bindings/callables.h"

#include <structmember.h>

#include <utility>
#include <vector>

#include "graph-runtime/run_control.h"
#include "py-bindings/channel_view.h"
#include "py-bindings/convert.h"
#include "py-bindings/python_ref.h"
#include "py-bindings/run_control.h"
#include "py-bindings/type_slots.h"

namespace quennal::py {

namespace {

TracedException take_exception(bool traced);

PyObject* g_command_type = nullptr;
PyObject* g_interrupt_type = nullptr;
PyObject* g_send_type = nullptr;

struct CommandObject {
  PyObject_HEAD PyObject* update;
  PyObject* goto_nodes;
};

struct InterruptObject {
  PyObject_HEAD PyObject* reason;
  PyObject* payload;
};

struct SendObject {
  PyObject_HEAD PyObject* node;
  PyObject* input;
};

bool is_send(PyObject* object) {
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(g_send_type));
}

// Calls function(arguments...) with the lock held, awaiting what it returns
// when that is awaitable (an async def function's coroutine). A pending
// exception (a Ctrl-C noticed during a network wait) ends the run before any
// call. The engine cannot stop Python code midway: a run that stopped may
// give up waiting for the call, whose result or exception is then dropped.
template <typename... Arguments>
PyRef call(PyObject* function, const Arguments&... arguments) {
  if (PyErr_Occurred() || (!arguments || ...)) throw PythonException();
  runtime::OpaqueCall opaque;
  PyRef result = resolve_awaitable(
      PyRef::steal(PyObject_CallFunctionObjArgs(function, arguments.get()..., nullptr)));
  try {
    opaque.end();
  } catch (const runtime::GivenUp&) {
    PyErr_Clear();
    throw;
  }
  return result;
}

// Turns a failed call into its outcome: an Exception's text, or the end of
// the run for any other BaseException.
std::string exception_text_or_abort() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonException();
  return take_exception_text();
}

runtime::NodeOutput node_failure(std::string text) {
  runtime::NodeOutput output;
  output.error = std::move(text);
  return output;
}

// A node's failed call as its outcome: the Exception's text and where it
// was raised; any other BaseException ends the run.
runtime::NodeOutput raised_failure() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonException();
  TracedException raised = take_traced_exception();
  runtime::NodeOutput output = node_failure(std::move(raised.text));
  output.trace = std::move(raised.trace);
  return output;
}

// A dict (or None) as an update; a refusal fails the node.
std::expected<runtime::UpdateMap, std::string> read_update(PyObject* update,
                                                           const std::string& where) {
  if (update == Py_None) return runtime::UpdateMap{};
  auto object = to_json_object(update, where);
  if (!object) return std::unexpected(take_exception_text());
  return std::move(*object);
}

// A Send as the task it asks for.
std::expected<runtime::Task, std::string> read_send(PyObject* object) {
  auto* send = reinterpret_cast<SendObject*>(object);
  auto node = to_json(send->node, "Send node");
  if (!node) return std::unexpected(take_exception_text());
  auto input = read_update(send->input, "Send('" + node->as_string() + "') input");
  if (!input) return std::unexpected(std::move(input.error()));
  return runtime::Task{graph::NodeId(std::move(node->as_string())), std::move(*input)};
}

// A jump (a node id, a Send, or a list of them, as Command checked) into
// the output: the ids as its goto list, the Sends as its sends.
std::expected<void, std::string> read_jump(PyObject* jump, runtime::NodeOutput& output) {
  output.goto_nodes.emplace();
  const bool listed = PyList_Check(jump);
  const Py_ssize_t count = listed ? PyList_Size(jump) : 1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = listed ? PyList_GetItem(jump, i) : jump;
    if (is_send(item)) {
      auto task = read_send(item);
      if (!task) return std::unexpected(std::move(task.error()));
      output.sends.push_back(std::move(*task));
      continue;
    }
    auto id = to_json(item, "goto");
    if (!id) return std::unexpected(take_exception_text());
    output.goto_nodes->emplace_back(std::move(id->as_string()));
  }
  return {};
}

// Whether every item of the list is a Send.
bool all_sends(PyObject* list) {
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    if (!is_send(PyList_GetItem(list, i))) return false;
  }
  return true;
}

runtime::NodeOutput read_node_result(PyObject* result, const std::string& node_id) {
  const std::string where = "node '" + node_id + "' update";
  if (result == Py_None || PyDict_Check(result)) {
    auto update = read_update(result, where);
    return update ? runtime::NodeOutput::from_update(std::move(*update))
                  : node_failure(std::move(update.error()));
  }
  if (PyObject_TypeCheck(result, reinterpret_cast<PyTypeObject*>(g_command_type))) {
    auto* command = reinterpret_cast<CommandObject*>(result);
    auto update = read_update(command->update, where);
    if (!update) return node_failure(std::move(update.error()));
    runtime::NodeOutput output = runtime::NodeOutput::from_update(std::move(*update));
    if (command->goto_nodes != Py_None) {
      if (auto read = read_jump(command->goto_nodes, output); !read) {
        return node_failure(std::move(read.error()));
      }
    }
    return output;
  }
  if (PyList_Check(result) && all_sends(result)) {
    runtime::NodeOutput output;
    if (auto read = read_jump(result, output); !read) return node_failure(std::move(read.error()));
    return output;
  }
  if (PyObject_TypeCheck(result, reinterpret_cast<PyTypeObject*>(g_interrupt_type))) {
    auto* interrupt = reinterpret_cast<InterruptObject*>(result);
    auto payload = read_update(interrupt->payload, "node '" + node_id + "' interrupt payload");
    if (!payload) return node_failure(std::move(payload.error()));
    auto reason = to_json(interrupt->reason, "node '" + node_id + "' interrupt reason");
    if (!reason) return node_failure(take_exception_text());
    runtime::NodeOutput output;
    output.interrupt = runtime::Interrupt{std::move(reason->as_string()), std::move(*payload)};
    return output;
  }
  PyObject* type_name = PyType_GetName(Py_TYPE(result));
  if (type_name != nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "node '%s' returned %U; a node returns a dict, None, quennal.Command, "
                 "quennal.Interrupt or a list of quennal.Send",
                 node_id.c_str(), type_name);
    Py_DECREF(type_name);
  }
  return node_failure(take_exception_text());
}

// Sets key to a new value, dropping the value's reference; false on failure.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  bool ok = PyDict_SetItemString(dict, key, value) == 0;
  Py_DECREF(value);
  return ok;
}

// The "type" of each event kind, in the order of the RunEvent variant; a
// node's activity names its own.
constexpr const char* kEventTypes[] = {"node-started",  "node-completed", "node-failed",
                                       "run-suspended", "run-completed",  "run-failed"};

// {"type": "node-started", "threadId": .., "node": .., "timestamp": .., ...}:
// what the event kind carries, under camelCase keys; an activity's details
// sit beside them.
PyRef event_dict(const runtime::RunEvent& event) {
  const auto* activity = std::get_if<runtime::NodeActivity>(&event);
  PyRef dict = PyRef::steal(activity ? to_python(activity->details) : PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  bool ok =
      set_item(d, "type",
               to_python_str(activity ? activity->type.c_str() : kEventTypes[event.index()])) &&
      std::visit(
          [d](const auto& e) {
            bool ok = set_item(d, "threadId", to_python_str(e.run_id.str()));
            if constexpr (requires { e.node_id; }) {
              ok = ok && set_item(d, "node", to_python_str(e.node_id.str()));
            }
            if constexpr (requires { e.update; })
              ok = ok && set_item(d, "update", to_python(e.update));
            if constexpr (requires { e.error; })
              ok = ok && set_item(d, "error", to_python_str(e.error));
            if constexpr (requires { e.trace; }) {
              if (e.trace) {
                ok = ok && set_item(d, "traceback", to_python_str(e.trace->traceback));
              }
            }
            if constexpr (requires { e.attempt; }) {
              ok = ok && set_item(d, "attempt", PyLong_FromUnsignedLong(e.attempt));
            }
            if constexpr (requires { e.reason; })
              ok = ok && set_item(d, "reason", to_python_str(e.reason));
            if constexpr (requires { e.place; }) {
              ok = ok && set_item(d, "step", PyLong_FromUnsignedLongLong(e.place.step)) &&
                   set_item(d, "branch", PyLong_FromUnsignedLong(e.place.branch));
            }
            return ok && set_item(d, "timestamp", to_python_str(e.timestamp));
          },
          event);
  if (!ok) return PyRef();
  return dict;
}

// A condition's answer: a node id or a list of them routes, anything else
// decides by its truth value. A list holding anything but str raises.
runtime::Route read_route(PyObject* result) {
  if (PyUnicode_Check(result)) {
    auto id = to_json(result, "condition result");
    if (!id) throw PythonException();
    return std::vector<std::string>{std::move(id->as_string())};
  }
  if (PyList_Check(result) || PyTuple_Check(result)) {
    auto ids = to_json(result, "condition result");
    if (!ids) throw PythonException();
    std::vector<std::string> names;
    for (json::Value& id : ids->as_array()) {
      if (!id.is_string()) {
        PyErr_SetString(PyExc_TypeError,
                        "a router returns a node id, a list of node ids or \"end\"");
        throw PythonException();
      }
      names.push_back(std::move(id.as_string()));
    }
    return names;
  }
  const int truth = PyObject_IsTrue(result);
  if (truth < 0) throw PythonException();
  return truth == 1;
}

}  // namespace

PyObject* HeldObjects::hold(PyObject* object) {
  objects_.push_back(PyRef::borrow(object));
  return object;
}

int HeldObjects::traverse(visitproc visit, void* arg) const {
  for (const PyRef& object : objects_) Py_VISIT(object.get());
  return 0;
}

runtime::NodeHandler python_node(const Held& held, PyObject* function, std::string node_id) {
  return std::make_shared<const std::function<runtime::NodeOutput(graph::GraphState)>>(
      [held, function = held->hold(function),
       node_id = std::move(node_id)](graph::GraphState state) {
        HeldGil gil;
        PyRef result = call(function, PyRef::steal(channels_view(std::move(state.channels))));
        if (!result) return raised_failure();
        return read_node_result(result.get(), node_id);
      });
}

runtime::EdgeCondition python_condition(const Held& held, PyObject* function) {
  return std::make_shared<const std::function<runtime::Route(const graph::GraphState&)>>(
      [held, function = held->hold(function)](const graph::GraphState& state) {
        HeldGil gil;
        PyRef result = call(function, PyRef::steal(channels_view(state.channels)));
        if (!result) throw PythonException();
        return read_route(result.get());
      });
}

runtime::Reducer python_reducer(const Held& held, PyObject* function, std::string channel) {
  return [held, function = held->hold(function), where = "reducer '" + channel + "' result"](
             const json::Value& current, const json::Value& given) {
    HeldGil gil;
    PyRef result = call(function, PyRef::steal(to_python(current)), PyRef::steal(to_python(given)));
    if (!result) throw PythonException();
    auto value = to_json(result.get(), where);
    if (!value) throw PythonException();
    return std::move(*value);
  };
}

runtime::EventSubscriber python_subscriber(PyObject* function) {
  return std::make_shared<const std::function<void(const runtime::RunEvent&)>>(
      [function = PyRef::borrow(function)](const runtime::RunEvent& event) {
        HeldGil gil;
        if (!call(function.get(), event_dict(event))) throw PythonException();
      });
}

agents::ToolHandler python_tool(const Held& held, PyObject* function, std::string tool_name) {
  return agents::sync_tool(
      [held, function = held->hold(function),
       tool_name = std::move(tool_name)](json::Value arguments) -> agents::ToolResult {
        HeldGil gil;
        PyRef result = call(function, PyRef::steal(to_python(arguments)));
        if (!result) return std::unexpected(exception_text_or_abort());
        auto value = to_json(result.get(), "tool '" + tool_name + "' result");
        if (!value) return std::unexpected(take_exception_text());
        return std::move(*value);
      });
}

std::string take_exception_text() { return take_exception(false).text; }

TracedException take_traced_exception() { return take_exception(true); }

namespace {

// The text of a str object; empty when it is none.
std::string text_of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data =
      object && PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, &size) : nullptr;
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The exception's traceback formatted as Python prints it, and the file and
// line of its innermost frame; nullopt when it has no traceback or the
// traceback module cannot format it.
std::optional<runtime::ErrorTrace> trace_of(PyObject* type, PyObject* value, PyObject* traceback) {
  if (traceback == nullptr) return std::nullopt;
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO",
                                                          type, value, traceback))
                       : PyRef();
  PyRef empty = PyRef::steal(PyUnicode_FromString(""));
  PyRef joined = lines && empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
  PyRef frames = module
                     ? PyRef::steal(PyObject_CallMethod(module.get(), "extract_tb", "O", traceback))
                     : PyRef();
  const Py_ssize_t count = frames ? PySequence_Size(frames.get()) : 0;
  PyRef last = count > 0 ? PyRef::steal(PySequence_GetItem(frames.get(), count - 1)) : PyRef();
  PyRef file = last ? PyRef::steal(PyObject_GetAttrString(last.get(), "filename")) : PyRef();
  PyRef line = last ? PyRef::steal(PyObject_GetAttrString(last.get(), "lineno")) : PyRef();
  const long long number = line && PyLong_Check(line.get()) ? PyLong_AsLongLong(line.get()) : 0;
  runtime::ErrorTrace trace{text_of(joined.get()), text_of(file.get()),
                            number > 0 ? static_cast<std::uint64_t>(number) : 0};
  PyErr_Clear();
  if (!joined) return std::nullopt;
  return trace;
}

// The pending exception's text and, when traced, where it was raised.
TracedException take_exception(bool traced) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (PyObject* name = type ? PyType_GetName(reinterpret_cast<PyTypeObject*>(type)) : nullptr) {
    const char* data = PyUnicode_AsUTF8AndSize(name, nullptr);
    text = data ? data : "Exception";
    Py_DECREF(name);
  }
  if (PyObject* message = value ? PyObject_Str(value) : nullptr) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(message, &size);
    if (data && size > 0) text += ": " + std::string(data, static_cast<std::size_t>(size));
    Py_DECREF(message);
  }
  PyErr_Clear();  // from str() of a broken exception
  std::optional<runtime::ErrorTrace> trace =
      traced ? trace_of(type, value, traceback) : std::nullopt;
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return {std::move(text), std::move(trace)};
}

}  // namespace

namespace {

// Stores a new reference to value in slot, dropping the old one.
void replace(PyObject*& slot, PyObject* value) {
  Py_INCREF(value);
  PyObject* old = slot;
  slot = value;
  Py_XDECREF(old);
}

int command_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"update", "goto", nullptr};
  PyObject* update = Py_None;
  PyObject* goto_nodes = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:Command", const_cast<char**>(keywords),
                                   &update, &goto_nodes)) {
    return -1;
  }
  if (update != Py_None && !PyDict_Check(update)) {
    PyErr_SetString(PyExc_TypeError, "Command update must be a dict or None");
    return -1;
  }
  auto target = [](PyObject* item) { return PyUnicode_Check(item) || is_send(item); };
  bool goto_ok = goto_nodes == Py_None || target(goto_nodes);
  if (PyList_Check(goto_nodes)) {
    goto_ok = true;
    for (Py_ssize_t i = 0; i < PyList_Size(goto_nodes); ++i) {
      goto_ok = goto_ok && target(PyList_GetItem(goto_nodes, i));
    }
  }
  if (!goto_ok) {
    PyErr_SetString(PyExc_TypeError,
                    "Command goto must be a node id, a Send, a list of them or None");
    return -1;
  }
  auto* command = reinterpret_cast<CommandObject*>(self);
  replace(command->update, update);
  replace(command->goto_nodes, goto_nodes);
  return 0;
}

int interrupt_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"reason", "payload", nullptr};
  PyObject* reason = nullptr;
  PyObject* payload = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:Interrupt", const_cast<char**>(keywords),
                                   &reason, &payload)) {
    return -1;
  }
  if (payload != Py_None && !PyDict_Check(payload)) {
    PyErr_SetString(PyExc_TypeError, "Interrupt payload must be a dict or None");
    return -1;
  }
  auto* interrupt = reinterpret_cast<InterruptObject*>(self);
  replace(interrupt->reason, reason);
  replace(interrupt->payload, payload);
  return 0;
}

int send_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"node", "input", nullptr};
  PyObject* node = nullptr;
  PyObject* input = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO:Send", const_cast<char**>(keywords), &node,
                                   &input)) {
    return -1;
  }
  if (!PyDict_Check(input)) {
    PyErr_SetString(PyExc_TypeError, "Send input must be a dict");
    return -1;
  }
  auto* send = reinterpret_cast<SendObject*>(self);
  replace(send->node, node);
  replace(send->input, input);
  return 0;
}

template <typename Object, PyObject* Object::*First, PyObject* Object::*Second>
void pair_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<Object*>(self);
  Py_XDECREF(object->*First);
  Py_XDECREF(object->*Second);
  free_instance(self);
}

PyMemberDef kCommandMembers[] = {
    {"update", T_OBJECT, offsetof(CommandObject, update), READONLY,
     "The channel updates (a dict), or None."},
    {"goto", T_OBJECT, offsetof(CommandObject, goto_nodes), READONLY,
     "What runs next instead of the edges: a node id, a Send, or a list of them, all run at "
     "once ([] ends this branch); None to follow the edges."},
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kInterruptMembers[] = {
    {"reason", T_OBJECT, offsetof(InterruptObject, reason), READONLY, "Why the run stops."},
    {"payload", T_OBJECT, offsetof(InterruptObject, payload), READONLY,
     "Channel values merged before the run suspends (a dict), or None."},
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kSendMembers[] = {
    {"node", T_OBJECT, offsetof(SendObject, node), READONLY, "The node to run."},
    {"input", T_OBJECT, offsetof(SendObject, input), READONLY,
     "Channel values the node sees over the run's channels (a dict)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kCommandSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Command(update=None, goto=None)\n--\n\n"
                       "What a node function returns to update channels and choose what runs next\n"
                       "itself: goto is a node id, a Send, or a list of them, run at once in the\n"
                       "next step ([] ends this branch).")},
    {Py_tp_init, reinterpret_cast<void*>(command_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc,
     reinterpret_cast<void*>(
         pair_dealloc<CommandObject, &CommandObject::update, &CommandObject::goto_nodes>)},
    {Py_tp_members, kCommandMembers},
    {0, nullptr},
};

PyType_Slot kInterruptSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Interrupt(reason, payload=None)\n--\n\n"
                       "What a node function returns to suspend the run: the payload's channel\n"
                       "values are merged, and the outcome reports the reason and the payload.")},
    {Py_tp_init, reinterpret_cast<void*>(interrupt_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc,
     reinterpret_cast<void*>(
         pair_dealloc<InterruptObject, &InterruptObject::reason, &InterruptObject::payload>)},
    {Py_tp_members, kInterruptMembers},
    {0, nullptr},
};

PyType_Slot kSendSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Send(node, input)\n--\n\n"
                       "Runs node once more in the next step, seeing input's values over the\n"
                       "channels. A node function returns a list of them (or a Command whose goto\n"
                       "holds them) to run a node once per item, all at once; their updates are\n"
                       "merged in the order sent.")},
    {Py_tp_init, reinterpret_cast<void*>(send_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc,
     reinterpret_cast<void*>(pair_dealloc<SendObject, &SendObject::node, &SendObject::input>)},
    {Py_tp_members, kSendMembers},
    {0, nullptr},
};

PyType_Spec kCommandSpec = {"quennal.Command", sizeof(CommandObject), 0, Py_TPFLAGS_DEFAULT,
                            kCommandSlots};
PyType_Spec kInterruptSpec = {"quennal.Interrupt", sizeof(InterruptObject), 0, Py_TPFLAGS_DEFAULT,
                              kInterruptSlots};
PyType_Spec kSendSpec = {"quennal.Send", sizeof(SendObject), 0, Py_TPFLAGS_DEFAULT, kSendSlots};

bool add_type(PyObject* module, PyType_Spec& spec, const char* name, PyObject*& type) {
  type = PyType_FromSpec(&spec);
  return type != nullptr && PyModule_AddObjectRef(module, name, type) == 0;
}

}  // namespace

bool add_node_result_types(PyObject* module) {
  return add_type(module, kCommandSpec, "Command", g_command_type) &&
         add_type(module, kInterruptSpec, "Interrupt", g_interrupt_type) &&
         add_type(module, kSendSpec, "Send", g_send_type);
}

}  // namespace quennal::py
