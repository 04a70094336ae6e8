// Python callables as the engine's node handlers, edge conditions, tools and
// event subscribers. Each takes the interpreter lock only for its call into
// Python and the conversions around it.
//
// A node function takes the channels as a dict and returns an update dict,
// None (no update), a Command (update and a jump), an Interrupt (suspend
// with a reason and payload) or a list of Sends (a node to run per item). An Exception it raises,
// or a result that is not one of those, fails this attempt of the node with the exception's type
// and text, so the node's retry policy applies. Any other BaseException (KeyboardInterrupt,
// SystemExit) ends the run; so does any exception from a condition or an event callback. Such an
// exception stays pending on the thread and propagates as PythonException.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "agents-core/tools.h"
#include "graph-runtime/channels.h"
#include "graph-runtime/interfaces.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

// The Python objects that a graph's node handlers, conditions and tools
// call. Each is held here once, for as long as the graph or anything made
// over it lives, so that the graph can show them to the garbage collector.
class HeldObjects {
 public:
  // Holds a new reference to object and returns it; the caller holds the lock.
  PyObject* hold(PyObject* object);
  // Visits each object held, as a tp_traverse does.
  int traverse(visitproc visit, void* arg) const;

 private:
  std::vector<PyRef> objects_;
};
using Held = std::shared_ptr<HeldObjects>;

runtime::NodeHandler python_node(const Held& held, PyObject* function, std::string node_id);
// Called with the channels as a dict; a str or a list of str routes, any
// other result decides by its truth value.
runtime::EdgeCondition python_condition(const Held& held, PyObject* function);
// Called with the channel's value and the update's value; the JSON value of
// what it returns is what the channel holds next. Whatever it raises, or a
// result that is not JSON, ends the run and propagates.
runtime::Reducer python_reducer(const Held& held, PyObject* function, std::string channel);
// Called with each event as a dict.
runtime::EventSubscriber python_subscriber(PyObject* function);
// Called with the arguments the model gave; an Exception it raises is the
// tool's error text.
agents::ToolHandler python_tool(const Held& held, PyObject* function, std::string tool_name);

// "{Type}: {text}" of the pending exception, which is cleared; the type
// name alone when its text is empty.
std::string take_exception_text();

// The pending exception's text, as take_exception_text gives it, and where
// it was raised (nullopt without a traceback); the exception is cleared.
struct TracedException {
  std::string text;
  std::optional<runtime::ErrorTrace> trace;
};
TracedException take_traced_exception();

}  // namespace quennal::py
