// Python objects to JSON values and back, without loss: None, bool, int
// (64-bit, signed or unsigned), finite float, str, list, tuple and dict with
// str keys. The caller holds the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "engine/records.h"
#include "json/value.h"

namespace quennal::py {

// The value as JSON, or nullopt with TypeError set, naming where the value
// that cannot be JSON sits: "{where}['docs'][2]: set is not a JSON value".
std::optional<json::Value> to_json(PyObject* object, std::string_view where);

// A dict as a JSON object; anything else is a TypeError naming where.
std::optional<json::Object> to_json_object(PyObject* object, std::string_view where);

// A new reference: dicts keep the engine's sorted key order. nullptr with an
// exception set when the interpreter runs out of memory.
PyObject* to_python(const json::Value& value);
PyObject* to_python(const json::Object& object);
// A dict of the record's fields, in their order.
PyObject* to_python(const engine::Record& record);

// A new str from UTF-8 text the engine made.
PyObject* to_python_str(std::string_view text);

}  // namespace quennal::py
