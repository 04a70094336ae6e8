// Python callables as the engine's node handlers, edge conditions, tools and
// event subscribers. Each takes the interpreter lock only for its call into
// Python and the conversions around it.
//
// A node function takes the channels as a dict and returns an update dict,
// None (no update), a Command (update and a jump), an Interrupt (suspend
// with a reason and payload) or a list of Sends (a node to run per item). An Exception it raises, or a result that is
// not one of those, fails this attempt of the node with the exception's
// type and text, so the node's retry policy applies. Any other
// BaseException (KeyboardInterrupt, SystemExit) ends the run; so does any
// exception from a condition or an event callback. Such an exception stays
// pending on the thread and propagates as PythonException.
#pragma once

#include <Python.h>

#include <string>

#include "agents-core/tools.h"
#include "graph-runtime/interfaces.h"

namespace quennal::py {

// Adds the Command, Interrupt and Send types to the module.
bool add_node_result_types(PyObject* module);

runtime::NodeHandler python_node(PyObject* function, std::string node_id);
// Called with the channels as a dict; a str or a list of str routes, any
// other result decides by its truth value.
runtime::EdgeCondition python_condition(PyObject* function);
// Called with each event as a dict.
runtime::EventSubscriber python_subscriber(PyObject* function);
// Called with the arguments the model gave; an Exception it raises is the
// tool's error text.
agents::ToolHandler python_tool(PyObject* function, std::string tool_name);

// "{Type}: {text}" of the pending exception, which is cleared; the type
// name alone when its text is empty.
std::string take_exception_text();

}  // namespace quennal::py
