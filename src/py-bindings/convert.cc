#include "py-bindings/convert.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/utf8_head.h"
#include "json/parser.h"

namespace quennal::py {

namespace {

// Why a value cannot be JSON, and the path to it, built while unwinding.
struct Refusal {
  std::string path;  // "['docs'][2]"
  std::string why;
};

std::optional<json::Value> convert(PyObject* object, int depth, Refusal& refusal);
std::string type_name(PyObject* object);
std::string key_text(PyObject* key);
void raise(std::string_view where, const Refusal& refusal);

}  // namespace

std::optional<json::Value> to_json(PyObject* object, std::string_view where) {
  Refusal refusal;
  auto value = convert(object, 0, refusal);
  if (!value && !PyErr_Occurred()) raise(where, refusal);
  return value;
}

std::optional<json::Object> to_json_object(PyObject* object, std::string_view where) {
  if (!PyDict_Check(object)) {
    raise(where, {"", "expected a dict, got " + type_name(object)});
    return std::nullopt;
  }
  auto value = to_json(object, where);
  if (!value) return std::nullopt;
  return std::move(value->as_object());
}

namespace {

// Makes the Python objects of one value. A long string shared by several
// places in the value (a reply kept as a message and as an answer) becomes
// one str, made once; so does each key text, which the records of a list
// repeat.
class PythonMaker {
 public:
  PyObject* value(const json::Value& value);
  // A dict of (key, value) members in their order: a json::Object or a record.
  template <typename Members>
  PyObject* object(const Members& members);

 private:
  static constexpr std::size_t kSharedString = 64;

  PyObject* string(const std::string& text);

  // The str of text, made on the first call with key and shared after. The
  // objects made hold a reference to each str in made.
  template <typename Map>
  static PyObject* made_once(Map& made, const typename Map::key_type& key, std::string_view text);

  // Shared strings by the address of their payload.
  std::unordered_map<const std::string*, PyObject*> strings_;
  // Keys by their text.
  TextViewMap<PyObject*> keys_;
};

PyObject* PythonMaker::value(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull: Py_RETURN_NONE;
    case json::Value::Kind::kBool: return PyBool_FromLong(value.as_bool());
    case json::Value::Kind::kUnsigned: return PyLong_FromUnsignedLongLong(*value.as_u64());
    case json::Value::Kind::kSigned: return PyLong_FromLongLong(*value.as_i64());
    case json::Value::Kind::kFloat: return PyFloat_FromDouble(*value.as_f64());
    case json::Value::Kind::kString: return string(value.as_string());
    case json::Value::Kind::kArray: {
      const json::Array& array = value.as_array();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(array.size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < array.size(); ++i) {
        PyObject* item = this->value(array[i]);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals item
      }
      return list;
    }
    case json::Value::Kind::kObject: return object(value.as_object());
  }
  Py_RETURN_NONE;
}

template <typename Members>
PyObject* PythonMaker::object(const Members& members) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, member] : members) {
    PyObject* name = made_once(keys_, key, key);
    PyObject* item = name == nullptr ? nullptr : value(member);
    bool stored = item != nullptr && PyDict_SetItem(dict, name, item) == 0;
    Py_XDECREF(name);
    Py_XDECREF(item);
    if (!stored) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* PythonMaker::string(const std::string& text) {
  if (text.size() <= kSharedString) return to_python_str(text);
  return made_once(strings_, &text, text);
}

template <typename Map>
PyObject* PythonMaker::made_once(Map& made, const typename Map::key_type& key,
                                 std::string_view text) {
  auto [place, added] = made.try_emplace(key, nullptr);
  if (!added) return Py_NewRef(place->second);
  PyObject* str = to_python_str(text);
  if (str == nullptr) {
    made.erase(place);
  } else {
    place->second = str;
  }
  return str;
}

}  // namespace

PyObject* to_python(const json::Value& value) { return PythonMaker().value(value); }

PyObject* to_python(const json::Object& object) { return PythonMaker().object(object); }

PyObject* to_python(const engine::Record& record) { return PythonMaker().object(record); }

// Python's decoder copies ASCII at memory speed, but decodes other text into
// a buffer that it widens and regrows as it meets wider characters: several
// times the str's size in fresh memory for a long text. Decoded a
// cache-sized piece at a time and joined, such text costs one str of the
// final width. Ill-formed text is decoded whole, for Python's own error.
PyObject* to_python_str(std::string_view text) {
  const auto decode = [](std::string_view utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
  };
  constexpr std::size_t kPieceBytes = 64 * 1024;
  if (text.size() <= kPieceBytes || bytes::find_marked(text, 0, bytes::high_bytes) == text.size()) {
    return decode(text);
  }
  PyObject* pieces = PyList_New(0);
  PyObject* joined = pieces;
  for (std::string_view rest = text; joined != nullptr && !rest.empty();) {
    const std::string_view piece = utf8_head(rest, kPieceBytes);
    PyObject* str = piece.empty() ? nullptr : decode(piece);
    if (str == nullptr && (piece.empty() || PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))) {
      PyErr_Clear();
      joined = decode(text);
      break;
    }
    if (str == nullptr || PyList_Append(pieces, str) != 0) joined = nullptr;
    Py_XDECREF(str);
    rest.remove_prefix(piece.size());
  }
  if (joined != nullptr && joined == pieces) {
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    joined = empty == nullptr ? nullptr : PyUnicode_Join(empty, pieces);
    Py_XDECREF(empty);
  }
  Py_XDECREF(pieces);
  return joined;
}

namespace {

std::optional<json::Value> convert_int(PyObject* object, Refusal& refusal) {
  int overflow = 0;
  long long signed_value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow == 0) {
    if (signed_value == -1 && PyErr_Occurred()) return std::nullopt;
    return json::Value(static_cast<std::int64_t>(signed_value));
  }
  if (overflow > 0) {
    unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
    if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return json::Value(static_cast<std::uint64_t>(unsigned_value));
    }
    PyErr_Clear();
  }
  refusal.why = "int does not fit in 64 bits";
  return std::nullopt;
}

std::optional<json::Value> convert_str(PyObject* object, Refusal& refusal) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    refusal.why = "str holds a lone surrogate, which is not UTF-8";
    return std::nullopt;
  }
  return json::Value(std::string(data, static_cast<std::size_t>(size)));
}

std::optional<json::Value> convert_dict(PyObject* object, int depth, Refusal& refusal) {
  std::vector<json::Object::Member> members;
  members.reserve(static_cast<std::size_t>(PyDict_Size(object)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(object, &position, &key, &item)) {
    if (!PyUnicode_Check(key)) {
      refusal.why = "key " + key_text(key) + " is " + type_name(key) + ", not str";
      return std::nullopt;
    }
    auto name = convert_str(key, refusal);
    if (!name) return std::nullopt;
    auto value = convert(item, depth + 1, refusal);
    if (!value) {
      if (!PyErr_Occurred()) refusal.path.insert(0, "[" + key_text(key) + "]");
      return std::nullopt;
    }
    members.emplace_back(std::move(name->as_string()), std::move(*value));
  }
  return json::Value(json::Object::from_members(std::move(members)));
}

std::optional<json::Value> convert_sequence(PyObject* object, bool is_list, int depth,
                                            Refusal& refusal) {
  const Py_ssize_t size = is_list ? PyList_Size(object) : PyTuple_Size(object);
  json::Array array;
  array.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = is_list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
    if (item == nullptr) return std::nullopt;
    auto value = convert(item, depth + 1, refusal);
    if (!value) {
      if (!PyErr_Occurred()) refusal.path.insert(0, "[" + std::to_string(i) + "]");
      return std::nullopt;
    }
    array.push_back(std::move(*value));
  }
  return json::Value(std::move(array));
}

// Deeper nesting than the JSON reader accepts is refused, which also stops
// a container that holds itself.
std::optional<json::Value> convert(PyObject* object, int depth, Refusal& refusal) {
  if (object == Py_None) return json::Value(nullptr);
  if (PyBool_Check(object)) return json::Value(object == Py_True);
  if (PyLong_Check(object)) return convert_int(object, refusal);
  if (PyFloat_Check(object)) {
    double number = PyFloat_AsDouble(object);
    if (number == -1.0 && PyErr_Occurred()) return std::nullopt;
    if (!std::isfinite(number)) {
      refusal.why =
          "float " + std::string(std::isnan(number) ? "nan" : "inf") + " is not a JSON number";
      return std::nullopt;
    }
    return json::Value(number);
  }
  if (PyUnicode_Check(object)) return convert_str(object, refusal);
  if (depth >= json::kMaxDepth) {
    refusal.why = "nested deeper than " + std::to_string(json::kMaxDepth) + " levels";
    return std::nullopt;
  }
  if (PyDict_Check(object)) return convert_dict(object, depth, refusal);
  if (PyList_Check(object)) return convert_sequence(object, true, depth, refusal);
  if (PyTuple_Check(object)) return convert_sequence(object, false, depth, refusal);
  refusal.why = type_name(object) + " is not a JSON value";
  return std::nullopt;
}

std::string type_name(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  std::string text = data ? std::string(data, static_cast<std::size_t>(size)) : "object";
  Py_DECREF(name);
  if (!data) PyErr_Clear();
  return text;
}

// repr() of a key, cut to a readable length.
std::string key_text(PyObject* key) {
  constexpr std::size_t kMaxKeyText = 80;
  PyObject* repr = PyObject_Repr(key);
  const char* data = repr ? PyUnicode_AsUTF8AndSize(repr, nullptr) : nullptr;
  std::string text = data ? data : "?";
  Py_XDECREF(repr);
  if (!data) PyErr_Clear();
  if (text.size() > kMaxKeyText) {
    std::size_t cut = kMaxKeyText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

void raise(std::string_view where, const Refusal& refusal) {
  std::string message = std::string(where) + refusal.path + ": " + refusal.why;
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace

}  // namespace quennal::py
