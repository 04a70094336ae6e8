// quennal.Channels: the read-only mapping a node function or a condition
// receives. It holds the run's channels as the engine shares them and turns a
// channel into Python objects only when it is first read (then keeps that
// object), so a channel the function never reads costs it nothing. It reads
// like a dict (indexing, get, in, len, iteration, keys, values, items, ==,
// dict(view)); a function returns its update rather than changing it.
#pragma once

#include <Python.h>

#include "json/value.h"

namespace quennal::py {

// Adds the Channels type to the module, registered as a collections.abc.Mapping.
bool add_channels_type(PyObject* module);

// A new Channels over channels; nullptr with an exception set on failure.
PyObject* channels_view(json::Object channels);

}  // namespace quennal::py
