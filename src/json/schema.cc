/*
 * Checks JSON values against a subset of JSON Schema, reports a schema whose "type" names no JSON
 * type, and builds a small value that fits a schema. `check` is the centre: it walks the value and
 * the schema together and returns the first misfit, prefixed with a path that starts at "$".
 * `example` builds candidates from the keywords and spends a budget shared by every recursive
 * call. It then runs each candidate back through `check`, so the rules are written only once.
 * `fault_at` walks the same nested keywords that `check` reads, keeping the path as a stack of
 * steps.
 */
#include "json/schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/excerpt.h"
#include "json/writer.h"

namespace quennal::json {

namespace {

using Misfit = std::optional<std::string>;

Misfit check(const Value& value, const Value& schema, const std::string& where);

std::string_view kind_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kString: return "a string";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
    // Only values held as integers read as "an integer"; a float such as 2.0 reads as "a number",
    // though `has_type` accepts it as an integer.
    default: return value.as_i64() || value.as_u64() ? "an integer" : "a number";
  }
}

bool has_type(const Value& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_bool();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    // A value held as an integer fits at once; a float fits only when finite and whole, so 3.0
    // passes and 3.5 or infinity fails.
    if (value.as_i64() || value.as_u64()) return true;
    std::optional<double> number = value.as_f64();
    return number && std::isfinite(*number) && std::trunc(*number) == *number;
  }
  return true;  // an unknown type name restricts nothing
}

std::string misfit(const std::string& where, std::string_view what) {
  return where + ": " + std::string(what);
}

// Characters of valid UTF-8 text: the bytes that begin one.
std::size_t code_points(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so "é" (two bytes, 0xC3 0xA9) counts as one
  // character.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char byte) { return (byte & 0xC0) != 0x80; }));
}

// Non-string entries in a type list are skipped, and a list with no names restricts nothing;
// ["string","null"] against 5 gives "expected string or null, got an integer".
Misfit check_type(const Value& value, const Value& type, const std::string& where) {
  std::vector<std::string_view> names;
  if (const std::string* one = type.if_string()) names.push_back(*one);
  if (const Array* many = type.if_array()) {
    for (const Value& name : *many) {
      if (const std::string* text = name.if_string()) names.push_back(*text);
    }
  }
  if (names.empty() ||
      std::ranges::any_of(names, [&](std::string_view name) { return has_type(value, name); })) {
    return std::nullopt;
  }
  std::string expected;
  for (std::string_view name : names) {
    expected += (expected.empty() ? "" : " or ") + std::string(name);
  }
  return misfit(where, "expected " + expected + ", got " + std::string(kind_name(value)));
}

// The bound keyword's number, when the schema gives one.
std::optional<double> bound(const Object& schema, std::string_view keyword) {
  const Value* given = schema.find(keyword);
  // A bound that is not a number reads as absent, so it is ignored.
  return given ? given->as_f64() : std::nullopt;
}

Misfit check_size(double size, const Object& schema, std::string_view low, std::string_view high,
                  std::string_view unit, const std::string& where) {
  // Sizes are whole counts carried as doubles to compare with bounds such as 2.5. An array of 1
  // item under minItems 2 gives "$: has 1 items, fewer than 2", with the bound printed as the
  // schema writes it.
  const std::string count = std::to_string(static_cast<unsigned long long>(size));
  if (auto least = bound(schema, low); least && size < *least) {
    return misfit(where, "has " + count + " " + std::string(unit) + ", fewer than " +
                             to_string(*schema.find(low)));
  }
  if (auto most = bound(schema, high); most && size > *most) {
    return misfit(where, "has " + count + " " + std::string(unit) + ", more than " +
                             to_string(*schema.find(high)));
  }
  return std::nullopt;
}

// Required keys are checked first, in listed order. Then each member, in key order, is checked
// against its own property schema, or else additionalProperties when given; otherwise it is left
// unchecked. The first misfit found ends the walk.
Misfit check_object(const Object& object, const Object& schema, const std::string& where) {
  const Object* properties =
      schema.find("properties") ? schema.find("properties")->if_object() : nullptr;
  if (const Value* required = schema.find("required"); required && required->is_array()) {
    for (const Value& name : required->as_array()) {
      const std::string* key = name.if_string();
      if (key && !object.contains(*key)) {
        return misfit(where, "lacks required key \"" + *key + "\"");
      }
    }
  }
  const Value* additional = schema.find("additionalProperties");
  for (const auto& [key, member] : object) {
    const std::string inner = where + "." + excerpt(key);
    const Value* property = properties ? properties->find(key) : nullptr;
    if (property != nullptr) {
      if (Misfit found = check(member, *property, inner)) return found;
    } else if (additional != nullptr) {
      if (Misfit found = check(member, *additional, inner)) return found;
    }
  }
  return std::nullopt;
}

Misfit check_array(const Array& array, const Object& schema, const std::string& where) {
  // Count bounds come before the items, so an overlong array is reported once rather than item by
  // item.
  if (Misfit found = check_size(static_cast<double>(array.size()), schema, "minItems", "maxItems",
                                "items", where)) {
    return found;
  }
  const Value* items = schema.find("items");
  if (items == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (Misfit found = check(array[i], *items, where + "[" + std::to_string(i) + "]")) return found;
  }
  return std::nullopt;
}

// Both bounds are inclusive, and the number is compared as a double.
Misfit check_number(double number, const Object& schema, const std::string& where) {
  if (auto least = bound(schema, "minimum"); least && number < *least) {
    return misfit(where, "is less than the minimum " + to_string(*schema.find("minimum")));
  }
  if (auto most = bound(schema, "maximum"); most && number > *most) {
    return misfit(where, "is more than the maximum " + to_string(*schema.find("maximum")));
  }
  return std::nullopt;
}

// Keywords are checked in a fixed order: type, enum, const, anyOf, then the rules for the value's
// kind. Each returns at its first misfit, so only one reason is ever reported.
Misfit check(const Value& value, const Value& schema, const std::string& where) {
  // A boolean schema accepts everything (true) or nothing (false).
  if (const bool* all = schema.if_bool()) {
    if (*all) return std::nullopt;
    return misfit(where, "is not allowed here");
  }
  const Object* rules = schema.if_object();
  if (rules == nullptr) return std::nullopt;
  if (const Value* type = rules->find("type")) {
    if (Misfit found = check_type(value, *type, where)) return found;
  }
  if (const Value* allowed = rules->find("enum"); allowed && allowed->is_array()) {
    // Entries match by `Value` equality, so an enum of [2] rejects 2.0.
    if (std::ranges::find(allowed->as_array(), value) == allowed->as_array().end()) {
      return misfit(where, "is not one of " + to_string(*allowed));
    }
  }
  if (const Value* only = rules->find("const"); only && *only != value) {
    return misfit(where, "must be " + to_string(*only));
  }
  // An empty anyOf list leaves `first` empty and falls through to the kind checks.
  if (const Value* options = rules->find("anyOf"); options && options->is_array()) {
    Misfit first;
    for (const Value& option : options->as_array()) {
      Misfit found = check(value, option, where);
      if (!found) return std::nullopt;
      // When no option fits, the misfit of the first option is the one reported.
      if (!first) first = std::move(found);
    }
    if (first) return first;
  }
  if (const Object* object = value.if_object()) return check_object(*object, *rules, where);
  if (const Array* array = value.if_array()) return check_array(*array, *rules, where);
  if (const std::string* text = value.if_string()) {
    return check_size(static_cast<double>(code_points(*text)), *rules, "minLength", "maxLength",
                      "characters", where);
  }
  // Booleans and null get no numeric check, since `as_f64` gives nullopt for them.
  if (std::optional<double> number = value.as_f64()) return check_number(*number, *rules, where);
  return std::nullopt;
}

// The most values an example may hold, counting every nested one.
constexpr std::size_t kExampleBudget = 4096;

// `budget` counts down through every nested call and is shared by all of them, so one deep or wide
// branch can use it up for its siblings.
std::optional<Value> example(const Value& schema, std::size_t& budget);

// The first type the schema names; empty when it names none.
std::string_view first_type(const Object& rules) {
  const Value* type = rules.find("type");
  if (type == nullptr) return {};
  if (const std::string* one = type->if_string()) return *one;
  const Array* many = type->if_array();
  return many && !many->empty() && many->front().is_string() ? many->front().as_string()
                                                             : std::string_view();
}

std::size_t count_bound(const Object& rules, std::string_view keyword) {
  std::optional<double> least = bound(rules, keyword);
  // A bound is rounded up and capped at 1e9, and any bound not above 0 gives 0; minItems 2.5 gives
  // 3.
  return least && *least > 0 ? static_cast<std::size_t>(std::min(std::ceil(*least), 1e9)) : 0;
}

// Only required keys are filled. Each uses its property schema, else additionalProperties, else
// null, and one member that cannot be built fails the whole object.
std::optional<Value> object_example(const Object& rules, std::size_t& budget) {
  Object object;
  const Value* required = rules.find("required");
  if (required == nullptr || !required->is_array()) return object;
  const Value* properties = rules.find("properties");
  const Value* additional = rules.find("additionalProperties");
  for (const Value& name : required->as_array()) {
    const std::string* key = name.if_string();
    if (key == nullptr || object.contains(*key)) continue;
    const Value* property =
        properties && properties->is_object() ? properties->as_object().find(*key) : nullptr;
    const Value* inner = property ? property : additional;
    std::optional<Value> member = inner ? example(*inner, budget) : Value(nullptr);
    if (!member) return std::nullopt;
    object.set(*key, std::move(*member));
  }
  return object;
}

std::optional<Value> array_example(const Object& rules, std::size_t& budget) {
  const std::size_t count = count_bound(rules, "minItems");
  if (count == 0) return Array{};
  // Checked before building, so a minItems beyond the budget fails without allocating.
  if (count > budget) return std::nullopt;
  const Value* items = rules.find("items");
  if (items == nullptr) {
    // Null items cost one unit each, the same as a recursive `example` call would.
    budget -= count;
    return Array(count, Value(nullptr));
  }
  Array array;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<Value> item = example(*items, budget);
    if (!item) return std::nullopt;
    array.push_back(std::move(*item));
  }
  return array;
}

// Starts from 0 and moves it inside the bounds. Rounding goes away from zero so an integer stays
// inside: minimum 2.5 gives 3, and maximum -1.5 gives -2. When minimum exceeds maximum the value
// ends at the maximum, and the final check in `example` rejects it.
std::optional<Value> number_example(const Object& rules, bool integral) {
  double number = 0;
  if (auto least = bound(rules, "minimum"); least && number < *least) number = *least;
  if (auto most = bound(rules, "maximum"); most && number > *most) number = *most;
  if (!integral) return Value(number);
  number = number >= 0 ? std::ceil(number) : std::floor(number);
  // 9e15 is below 2^53, so every whole double within it converts exactly.
  if (!std::isfinite(number) || std::fabs(number) > 9e15) return std::nullopt;
  return Value(static_cast<std::int64_t>(number));
}

std::optional<Value> typed_example(const Object& rules, std::size_t& budget) {
  std::string_view type = first_type(rules);
  // With no type given, property or required keywords imply an object; otherwise null is offered.
  if (type.empty())
    type = rules.contains("properties") || rules.contains("required") ? "object" : "null";
  if (type == "object") return object_example(rules, budget);
  if (type == "array") return array_example(rules, budget);
  if (type == "string") {
    const std::size_t length = count_bound(rules, "minLength");
    if (length > budget) return std::nullopt;
    budget -= length;
    // Each 'x' is one character, so minLength is met exactly; maxLength is left to the final
    // check.
    return Value(std::string(length, 'x'));
  }
  if (type == "integer" || type == "number") return number_example(rules, type == "integer");
  if (type == "boolean") return Value(false);
  return Value(nullptr);
}

// The enum entries tried before giving up.
constexpr std::size_t kEnumTries = 64;

// The first of const, enum and anyOf that is present decides the candidate, with no fallback to
// the type. Const is returned as is, since `example` checks it afterwards.
std::optional<Value> candidate(const Value& schema, const Object& rules, std::size_t& budget) {
  if (const Value* only = rules.find("const")) return *only;
  if (const Value* allowed = rules.find("enum"); allowed && allowed->is_array()) {
    const Array& entries = allowed->as_array();
    for (std::size_t i = 0; i < std::min(entries.size(), kEnumTries); ++i) {
      // Each entry is checked against the whole schema, so an entry that contradicts the type or
      // the bounds is passed over.
      if (!check(entries[i], schema, "$")) return entries[i];
    }
    return std::nullopt;
  }
  if (const Value* options = rules.find("anyOf"); options && options->is_array()) {
    for (const Value& option : options->as_array()) {
      std::optional<Value> found = example(option, budget);
      // An option's example must also fit the whole schema, not only that option.
      if (found && !check(*found, schema, "$")) return found;
      if (budget == 0) break;
    }
    return std::nullopt;
  }
  return typed_example(rules, budget);
}

std::optional<Value> example(const Value& schema, std::size_t& budget) {
  // Every call spends one unit, so a schema that nests or fans out without end stops after 4096
  // calls.
  if (budget == 0) return std::nullopt;
  --budget;
  if (const bool* all = schema.if_bool()) {
    return *all ? std::optional(Value(nullptr)) : std::nullopt;
  }
  const Object* rules = schema.if_object();
  if (rules == nullptr) return Value(nullptr);
  std::optional<Value> found = candidate(schema, *rules, budget);
  // Every candidate, however made, is checked against its schema, so a result is never returned
  // unless it fits.
  if (!found || check(*found, schema, "$")) return std::nullopt;
  return found;
}

// These names also make up the list printed in the fault message.
constexpr std::array<std::string_view, 7> kTypeNames = {"array",  "boolean", "integer", "null",
                                                        "number", "object",  "string"};

bool is_type_name(const Value& name) {
  const std::string* text = name.if_string();
  return text != nullptr && std::ranges::find(kTypeNames, *text) != kTypeNames.end();
}

// Why type names no JSON type; nullopt when it does.
Misfit type_fault(const Value& type) {
  const Array* names = type.if_array();
  // A list must be non-empty and hold only known names; a single entry must be a known name. "int"
  // or [] gives a fault.
  if (names != nullptr ? !names->empty() && std::ranges::all_of(*names, is_type_name)
                       : is_type_name(type)) {
    return std::nullopt;
  }
  std::string known;
  for (std::string_view name : kTypeNames) known += (known.empty() ? "" : ", ") + std::string(name);
  return "\"type\" " + excerpt(to_string(type)) + " is not a JSON type name or a list of them (" +
         known + ")";
}

// The first fault of schema, found at path (the steps from "$" to it, each
// as the error writes it); the path is joined only for the fault, so the
// work stays linear however deep and wide the schema is.
Misfit fault_at(const Value& schema, std::vector<std::string>& path) {
  // Boolean and other non-object schemas carry no type and so have no fault.
  const Object* rules = schema.if_object();
  if (rules == nullptr) return std::nullopt;
  if (const Value* type = rules->find("type")) {
    if (Misfit found = type_fault(*type)) {
      std::string where = "$";
      for (const std::string& step : path) where += step;
      return misfit(where, *found);
    }
  }
  // A step is pushed only for the call below it and popped afterwards, so `path` always holds the
  // route to the schema being read.
  auto inside = [&](std::string step, const Value& inner) {
    path.push_back(std::move(step));
    Misfit found = fault_at(inner, path);
    path.pop_back();
    return found;
  };
  if (const Value* properties = rules->find("properties"); properties && properties->is_object()) {
    for (const auto& [key, property] : properties->as_object()) {
      if (Misfit found = inside(".properties." + excerpt(key), property)) return found;
    }
  }
  // These are visited after properties and before anyOf, so a path such as "$.properties.km.items"
  // names the first fault in that order.
  for (std::string_view keyword : {"additionalProperties", "items"}) {
    if (const Value* inner = rules->find(keyword)) {
      if (Misfit found = inside("." + std::string(keyword), *inner)) return found;
    }
  }
  if (const Value* options = rules->find("anyOf"); options && options->is_array()) {
    const Array& list = options->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (Misfit found = inside(".anyOf[" + std::to_string(i) + "]", list[i])) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schema_fault(const Value& schema) {
  std::vector<std::string> path;
  return fault_at(schema, path);
}

std::optional<Value> schema_example(const Value& schema) {
  // Each call starts from a full budget.
  std::size_t budget = kExampleBudget;
  return example(schema, budget);
}

std::optional<std::string> schema_misfit(const Value& value, const Value& schema) {
  // Paths in misfits start at "$", the value itself.
  return check(value, schema, "$");
}

}  // namespace quennal::json
