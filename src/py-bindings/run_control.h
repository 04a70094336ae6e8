// What the asyncio face hands to a run: quennal._native._RunControl(awaiter),
// the run's cancel token (its cancel() stops the run) and the callable that
// awaits what the run's Python functions return as awaitables (async def)
// on the caller's event loop.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "base/cancel_token.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

bool add_run_control_type(PyObject* module);

// The token of a _RunControl, nullptr for None; nullopt with TypeError set
// for anything else.
std::optional<std::shared_ptr<const CancelToken>> run_control_token(PyObject* control);

// The value of result, a new reference from a Python call: when it is
// awaitable, what awaiting it gives, through the awaiter of the run the
// calling thread works for, or else the package's runner (which runs it to
// its end on this thread). Null with the exception set when that fails. The
// caller holds the lock.
PyRef resolve_awaitable(PyRef result);

}  // namespace quennal::py
