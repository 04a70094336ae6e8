// The engine's one JSON value type. Objects keep their members in ascending
// byte order of their keys at all times; numbers remember whether they were
// written as unsigned, signed or floating-point (so 2 and 2.0 stay apart).
// Arrays, objects and long strings are shared between copies of a value and
// copied only when changed through a shared copy, so copying a value costs
// the same whatever it holds. A reference obtained from a mutable accessor
// belongs to this value alone until the value is next copied.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/shared.h"

namespace quennal::json {

class Value;
using Array = std::vector<Value>;

// A map from string keys to values, ordered by ascending byte order of the
// keys. Setting an existing key replaces its value.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Builds an object from members in any order; of members with the same key
  // the later one wins.
  static Object from_members(std::vector<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts or replaces; returns the stored value.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);

  // Defined below Value, which they need complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member>::iterator lower_bound(std::string_view key);
  std::vector<Member>::const_iterator lower_bound(std::string_view key) const;

  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Non-negative integers are held as unsigned, negative ones as signed.
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T n) {
    if (n >= 0) data_ = static_cast<std::uint64_t>(n);
    else data_ = static_cast<std::int64_t>(n);
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : data_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return kKindOf[data_.index()]; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const;
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Typed access; each returns nullptr when the value is of another kind.
  // The mutable ones first give this value its own copy of a shared payload.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::string* if_string() const;
  std::string* if_string();
  const Array* if_array() const;
  Array* if_array();
  const Object* if_object() const;
  Object* if_object();

  // Numeric access: as_u64 for integers that fit (never floats); as_i64 the
  // same for signed; as_f64 for every number.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;

  // Unchecked access: the caller knows the kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return *if_string(); }
  std::string& as_string() { return *if_string(); }
  const Array& as_array() const { return std::get<Shared<Array>>(data_).get(); }
  Array& as_array() { return std::get<Shared<Array>>(data_).mut(); }
  const Object& as_object() const { return std::get<Shared<Object>>(data_).get(); }
  Object& as_object() { return std::get<Shared<Object>>(data_).mut(); }

  // Whether other holds this value's very payload (a shared array, object or
  // long string): then the two are equal without comparing contents.
  bool shares_payload_with(const Value& other) const;

  // Equal when of the same kind and equal contents: 2 != 2.0.
  friend bool operator==(const Value&, const Value&);

 private:
  // Strings up to this length are held in place: copying them is as cheap as
  // sharing.
  static constexpr std::size_t kInlineString = 64;
  // The kind of each alternative of data_, by index.
  static constexpr Kind kKindOf[] = {Kind::kNull,   Kind::kBool,  Kind::kUnsigned,
                                     Kind::kSigned, Kind::kFloat, Kind::kString,
                                     Kind::kString, Kind::kArray, Kind::kObject};

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               Shared<std::string>, Shared<Array>, Shared<Object>>
      data_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

}  // namespace quennal::json
