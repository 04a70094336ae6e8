#include "py-bindings/logging_sink.h"

#include <Python.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/log.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

namespace {

using log::Area;
using log::Level;

// logging's number for a level.
int python_level(Level level) {
  switch (level) {
    case Level::kDebug: return 10;
    case Level::kInfo: return 20;
    case Level::kWarning: return 30;
  }
  return 30;
}

constexpr std::array<const char*, log::kAreaCount> kLoggerNames = {
    "quennal.runtime", "quennal.llm", "quennal.llm.bodies", "quennal.store"};

// The loggers, found once; the references last as long as the process.
std::array<PyObject*, log::kAreaCount> g_loggers{};

// Text from the engine; bytes that are not UTF-8 read as U+FFFD.
PyObject* to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_python(const log::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) return to_str(v);
        else if constexpr (std::is_same_v<V, double>) return PyFloat_FromDouble(v);
        else return PyLong_FromLongLong(v);
      },
      value);
}

// logger.log(level, message, extra={fields}). False with a Python error set.
bool log_to(PyObject* logger, Level level, std::string_view message,
            std::span<const log::Field> fields) {
  PyObject* extra = PyDict_New();
  bool ok = extra != nullptr;
  for (const log::Field& field : fields) {
    if (!ok) break;
    PyObject* value = to_python(field.value);
    ok = value != nullptr &&
         PyDict_SetItemString(extra, std::string(field.name).c_str(), value) == 0;
    Py_XDECREF(value);
  }
  PyObject* method = ok ? PyObject_GetAttrString(logger, "log") : nullptr;
  PyObject* text = method != nullptr ? to_str(message) : nullptr;
  PyObject* args = text != nullptr ? Py_BuildValue("(iO)", python_level(level), text) : nullptr;
  PyObject* kwargs = args != nullptr ? Py_BuildValue("{sO}", "extra", extra) : nullptr;
  PyObject* result = kwargs != nullptr ? PyObject_Call(method, args, kwargs) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(text);
  Py_XDECREF(method);
  Py_XDECREF(extra);
  return result != nullptr;
}

// Takes the interpreter lock for each record, from whichever thread the
// engine runs on; an exception already set on that thread is kept. Records
// at interpreter exit are dropped.
class PythonSink final : public log::Sink {
 public:
  void write(Area area, Level level, std::string_view message,
             std::span<const log::Field> fields) override {
    if (shut_out()) return;
    HeldGil gil;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* logger = g_loggers[static_cast<std::size_t>(area)];
    if (logger != nullptr && !log_to(logger, level, message, fields)) {
      PyErr_WriteUnraisable(logger);
    }
    PyErr_Restore(type, value, traceback);
  }
};

PythonSink g_sink;

// Finds the loggers and gives "quennal" a NullHandler, as libraries do, so
// an application without logging set up sees nothing. False with a Python
// error set.
bool find_loggers() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) return false;
  PyObject* root = PyObject_CallMethod(logging, "getLogger", "s", "quennal");
  PyObject* null_handler =
      root != nullptr ? PyObject_CallMethod(logging, "NullHandler", nullptr) : nullptr;
  PyObject* added = null_handler != nullptr
                        ? PyObject_CallMethod(root, "addHandler", "O", null_handler)
                        : nullptr;
  bool ok = added != nullptr;
  Py_XDECREF(added);
  Py_XDECREF(null_handler);
  Py_XDECREF(root);
  for (std::size_t i = 0; ok && i < g_loggers.size(); ++i) {
    PyObject* logger = PyObject_CallMethod(logging, "getLogger", "s", kLoggerNames[i]);
    ok = logger != nullptr;
    if (ok && g_loggers[i] == nullptr) g_loggers[i] = logger;
    else Py_XDECREF(logger);
  }
  Py_DECREF(logging);
  return ok;
}

// 1 when the logger records the level, 0 when not, -1 with a Python error set.
int records(PyObject* logger, Level level) {
  PyObject* answer = PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(level));
  if (answer == nullptr) return -1;
  const int enabled = PyObject_IsTrue(answer);
  Py_DECREF(answer);
  return enabled;
}

struct PythonErrorSet {};

// The lowest level the area records; nullopt for none.
std::expected<std::optional<Level>, PythonErrorSet> threshold_of(Area area) {
  PyObject* logger = g_loggers[static_cast<std::size_t>(area)];
  if (logger == nullptr) return std::nullopt;
  if (area == Area::kLlmBodies) {
    // Bodies only when asked for by name: an inherited level is not enough.
    PyObject* own = PyObject_GetAttrString(logger, "level");
    if (own == nullptr) return std::unexpected(PythonErrorSet{});
    const long level = PyLong_AsLong(own);
    Py_DECREF(own);
    if (level == -1 && PyErr_Occurred()) return std::unexpected(PythonErrorSet{});
    if (level == 0) return std::nullopt;
  }
  for (const Level level : {Level::kDebug, Level::kInfo, Level::kWarning}) {
    const int enabled = records(logger, level);
    if (enabled < 0) return std::unexpected(PythonErrorSet{});
    if (enabled > 0) return level;
  }
  return std::nullopt;
}

}  // namespace

void refresh_log_levels() {
  static bool installed = false;
  if (!installed) {
    installed = true;
    if (!find_loggers()) {
      PyErr_WriteUnraisable(nullptr);
      return;
    }
    log::set_sink(&g_sink);
  }
  for (std::size_t i = 0; i < log::kAreaCount; ++i) {
    const Area area = static_cast<Area>(i);
    const auto threshold = threshold_of(area);
    if (!threshold) PyErr_WriteUnraisable(g_loggers[i]);
    log::set_threshold(area, threshold.value_or(std::nullopt));
  }
}

}  // namespace quennal::py
