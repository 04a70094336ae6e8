#include "py-bindings/callables.h"

#include <utility>
#include <vector>

#include "graph-runtime/run_control.h"
#include "py-bindings/channel_view.h"
#include "py-bindings/convert.h"
#include "py-bindings/python_helpers.h"
#include "py-bindings/python_ref.h"
#include "py-bindings/run_control.h"

namespace quennal::py {

namespace {

TracedException take_exception(bool traced);

// Whether object is an instance of the package's record type; when the
// package has not handed its types over, the InternalFault set ends the run.
bool is_a(PyObject* object, PyObject* (*type)()) {
  PyObject* record_type = type();
  if (record_type == nullptr) throw PythonException();
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(record_type));
}

bool is_send(PyObject* object) { return is_a(object, send_type); }

// A record's field (a new reference); its absence raises.
PyRef field(PyObject* record, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(record, name));
  if (!value) throw PythonException();
  return value;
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
std::expected<runtime::Task, std::string> read_send(PyObject* send) {
  auto node = to_json(field(send, "node").get(), "Send node");
  if (!node) return std::unexpected(take_exception_text());
  if (!node->is_string()) return std::unexpected("Send node must be a str");
  auto input = read_update(field(send, "input").get(), "Send('" + node->as_string() + "') input");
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
  if (is_a(result, command_type)) {
    auto update = read_update(field(result, "update").get(), where);
    if (!update) return node_failure(std::move(update.error()));
    runtime::NodeOutput output = runtime::NodeOutput::from_update(std::move(*update));
    if (PyRef jump = field(result, "goto"); jump.get() != Py_None) {
      if (auto read = read_jump(jump.get(), output); !read) {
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
  if (is_a(result, interrupt_type)) {
    auto payload =
        read_update(field(result, "payload").get(), "node '" + node_id + "' interrupt payload");
    if (!payload) return node_failure(std::move(payload.error()));
    auto reason = to_json(field(result, "reason").get(), "node '" + node_id + "' interrupt reason");
    if (!reason) return node_failure(take_exception_text());
    if (!reason->is_string()) return node_failure("Interrupt reason must be a str");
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
        if (!call(function.get(), PyRef::steal(to_python(engine::event_record(event))))) {
          throw PythonException();
        }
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

}  // namespace quennal::py
