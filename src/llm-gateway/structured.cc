/*
 * Decides whether a JSON Schema fits strict structured output, and builds the answer tool.
 * fits_strict_mode checks the root, then strict_at walks the schema through properties, anyOf,
 * $defs and items, with all_strict checking lists and maps of subschemas, counting object depth as
 * it descends. AnswerTool picks a name no caller tool uses and, when the schema does not declare
 * an object, wraps it under "value" in the input schema and unwraps the answer from the tool's
 * input.
 */
#include "llm-gateway/structured.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "json/writer.h"

namespace quennal::llm {

namespace {

// Object levels are counted, not keyword levels: a root object whose property is an array of
// objects reaches depth 2.
constexpr std::size_t kMaxStrictDepth = 10;
constexpr std::string_view kWrappedKey = "value";

// The keywords strict mode reads; a schema with any other is sent without it.
constexpr std::array<std::string_view, 21> kStrictKeywords = {"$defs",
                                                              "$ref",
                                                              "additionalProperties",
                                                              "anyOf",
                                                              "const",
                                                              "description",
                                                              "enum",
                                                              "exclusiveMaximum",
                                                              "exclusiveMinimum",
                                                              "format",
                                                              "items",
                                                              "maxItems",
                                                              "maximum",
                                                              "minItems",
                                                              "minimum",
                                                              "multipleOf",
                                                              "pattern",
                                                              "properties",
                                                              "required",
                                                              "title",
                                                              "type"};

// A key outside the list, such as "oneOf" or "default", makes strict_at refuse the whole schema.
bool is_strict_keyword(std::string_view key) {
  return std::ranges::find(kStrictKeywords, key) != kStrictKeywords.end();
}

bool declares_object(const json::Object& schema) {
  const json::Value* type = schema.find("type");
  // Only a "type" equal to the string "object" counts; a list such as ["object","null"] does not.
  return type != nullptr && *type == json::Value("object");
}

// Every property listed in "required", and "additionalProperties": false.
bool closed_and_required(const json::Object& schema) {
  // additionalProperties must be exactly false; absent, true or a schema all fail.
  const json::Value* closed = schema.find("additionalProperties");
  if (closed == nullptr || *closed != json::Value(false)) return false;
  const json::Value* properties = schema.find("properties");
  // An object without properties passes on being closed alone.
  if (properties == nullptr) return true;
  const json::Value* required = schema.find("required");
  // Each property name must appear in required as a string: properties a and b with required ["a"]
  // fail.
  if (!properties->is_object() || required == nullptr || !required->is_array()) return false;
  return std::ranges::all_of(properties->as_object(), [&](const auto& entry) {
    return std::ranges::find(required->as_array(), json::Value(entry.first)) !=
           required->as_array().end();
  });
}

// Declared ahead because strict_at and all_strict call each other.
bool strict_at(const json::Value& schema, std::size_t depth);

// Absent subschemas pass; an array (anyOf) or an object (properties, $defs) has each member
// checked at the same depth; any other kind fails.
bool all_strict(const json::Value* schemas, std::size_t depth) {
  if (schemas == nullptr) return true;
  if (const json::Array* list = schemas->if_array()) {
    return std::ranges::all_of(*list, [&](const json::Value& s) { return strict_at(s, depth); });
  }
  if (const json::Object* named = schemas->if_object()) {
    return std::ranges::all_of(*named,
                               [&](const auto& entry) { return strict_at(entry.second, depth); });
  }
  return false;
}

bool strict_at(const json::Value& schema, std::size_t depth) {
  const json::Object* rules = schema.if_object();
  if (rules == nullptr) return false;
  // Every key of a subschema must be a known keyword; the keys of properties and $defs are names,
  // walked as maps by all_strict and not checked here.
  const bool known =
      std::ranges::all_of(*rules, [](const auto& entry) { return is_strict_keyword(entry.first); });
  if (!known) return false;
  // A schema counts as an object when it declares type object or has properties, so a schema with
  // properties but no type must still be closed and raises the depth.
  if (declares_object(*rules) || rules->contains("properties")) {
    // The eleventh nested object level fails.
    if (++depth > kMaxStrictDepth || !closed_and_required(*rules)) return false;
  }
  const json::Value* items = rules->find("items");
  // items must be one schema: an array given as items fails in strict_at since it is not an
  // object.
  return all_strict(rules->find("properties"), depth) && all_strict(rules->find("anyOf"), depth) &&
         all_strict(rules->find("$defs"), depth) && (items == nullptr || strict_at(*items, depth));
}

bool has_tool(const std::optional<std::vector<LlmToolDef>>& tools, std::string_view name) {
  return tools && std::ranges::any_of(*tools, [&](const LlmToolDef& t) { return t.name == name; });
}

}  // namespace

// The root must declare type object, whereas nested levels may count as objects by properties
// alone, and anyOf at the root is refused even with strict branches.
bool fits_strict_mode(const json::Value& schema) {
  const json::Object* root = schema.if_object();
  return root != nullptr && declares_object(*root) && !root->contains("anyOf") &&
         strict_at(schema, 0);
}

AnswerTool::AnswerTool(const json::Value& schema,
                       const std::optional<std::vector<LlmToolDef>>& tools)
    : name_(kAnswerName), schema_(schema) {
  // Suffixes count up from 2 until a name is free: with tools named answer and answer_2, the name
  // becomes answer_3.
  for (std::size_t suffix = 2; has_tool(tools, name_); ++suffix) {
    name_ = std::string(kAnswerName) + "_" + std::to_string(suffix);
  }
  const json::Object* rules = schema_.if_object();
  // Wrapped when the schema is not an object or does not declare type object, e.g.
  // {"type":"string"} or a schema with only properties.
  wrapped_ = rules == nullptr || !declares_object(*rules);
}

std::string_view AnswerTool::description() const {
  return "Give your final answer: call this tool once, with the answer as its input.";
}

json::Value AnswerTool::input_schema() const {
  // Otherwise the schema becomes an object whose one required property, value, holds it.
  if (!wrapped_) return schema_;
  return json::Object{{"properties", json::Object{{std::string(kWrappedKey), schema_}}},
                      {"required", json::Array{std::string(kWrappedKey)}},
                      {"type", "object"}};
}

std::string AnswerTool::answer_text(const json::Value& input) const {
  // Unwrapped, the whole input is the answer; wrapped, a non-object input or a missing value gives
  // the text null.
  if (!wrapped_) return json::to_string(input);
  const json::Object* fields = input.if_object();
  const json::Value* value = fields != nullptr ? fields->find(kWrappedKey) : nullptr;
  return json::to_string(value != nullptr ? *value : json::Value(nullptr));
}

}  // namespace quennal::llm
