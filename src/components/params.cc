/*
 * Implements ParamReader's typed reads over a component's JSON parameters and records at most one
 * ComponentError. Every read goes through find, which returns nothing once an error is recorded,
 * so later reads quietly fall back; missing and invalid store a problem only when none is stored
 * yet. find_scalar treats null as absent for scalars, while require_array treats a null list as
 * present but invalid. build turns the recorded state into either that error or a sync_handler
 * around the builder's function.
 */
#include "components/params.h"

namespace quennal::components {

namespace {

// Shared reasons for invalid(). kExpectedUsize also covers require_usize, because that read
// delegates to optional_usize.
constexpr std::string_view kExpectedString = "expected a string";
constexpr std::string_view kExpectedUsize = "expected a non-negative integer";

}  // namespace

std::string ParamReader::require_string(std::string_view name) {
  if (failed()) return {};
  const json::Value* value = find_scalar(name);
  // Absent and null both land here and count as missing. A present non-string, such as 5, is
  // reported as invalid with kExpectedString.
  if (!value) {
    missing(name);
    return {};
  }
  if (const std::string* text = value->if_string()) return *text;
  invalid(name, kExpectedString);
  return {};
}

std::optional<std::string> ParamReader::optional_string(std::string_view name) {
  const json::Value* value = find_scalar(name);
  if (!value) return std::nullopt;
  if (const std::string* text = value->if_string()) return *text;
  invalid(name, kExpectedString);
  return std::nullopt;
}

bool ParamReader::optional_bool(std::string_view name, bool fallback) {
  const json::Value* value = find_scalar(name);
  if (!value) return fallback;
  if (const bool* flag = value->if_bool()) return *flag;
  invalid(name, "expected a boolean");
  return fallback;
}

std::size_t ParamReader::require_usize(std::string_view name) {
  if (failed()) return 0;
  // find_scalar is consulted only to tell missing from invalid. optional_usize then rereads the
  // value and records invalid for any other kind, which value_or turns into 0.
  if (!find_scalar(name)) {
    missing(name);
    return 0;
  }
  return optional_usize(name).value_or(0);
}

std::optional<std::size_t> ParamReader::optional_usize(std::string_view name) {
  const json::Value* value = find_scalar(name);
  if (!value) return std::nullopt;
  // Only the kUnsigned kind passes, so every other kind, numeric or not, is rejected here rather
  // than converted.
  if (value->kind() == json::Value::Kind::kUnsigned) return *value->as_u64();
  invalid(name, kExpectedUsize);
  return std::nullopt;
}

std::optional<double> ParamReader::optional_f64(std::string_view name) {
  const json::Value* value = find_scalar(name);
  if (!value) return std::nullopt;
  if (value->is_number()) return *value->as_f64();
  invalid(name, "expected a number");
  return std::nullopt;
}

std::vector<retrieval::Document> ParamReader::require_docs() {
  constexpr std::string_view kName = "docs";
  const json::Array* items = require_array(kName, "expected an array of { id, content }");
  if (!items) return {};
  std::vector<retrieval::Document> docs;
  docs.reserve(items->size());
  // The first bad element stops the read. id is checked before content, so [{"content": "x"}]
  // reports doc 0 as missing `id`, and a non-object element also fails on id.
  for (std::size_t index = 0; index < items->size(); ++index) {
    const json::Value& item = (*items)[index];
    const json::Object* object = item.if_object();
    const json::Value* id = object ? object->find("id") : nullptr;
    const json::Value* content = object ? object->find("content") : nullptr;
    if (!id || !id->is_string()) {
      invalid(kName, "doc " + std::to_string(index) + " is missing a string `id`");
      return {};
    }
    if (!content || !content->is_string()) {
      invalid(kName, "doc " + std::to_string(index) + " is missing a string `content`");
      return {};
    }
    docs.push_back({id->as_string(), content->as_string()});
  }
  return docs;
}

std::vector<std::string> ParamReader::require_string_array() {
  constexpr std::string_view kName = "fromChannels";
  const json::Array* items = require_array(kName, "expected an array of strings");
  if (!items) return {};
  std::vector<std::string> names;
  names.reserve(items->size());
  for (std::size_t index = 0; index < items->size(); ++index) {
    const std::string* name = (*items)[index].if_string();
    if (!name) {
      invalid(kName, "entry " + std::to_string(index) + " is not a string");
      return {};
    }
    names.push_back(*name);
  }
  return names;
}

// Every read passes through here, so this failed() guard is what makes reads after the first
// problem return nothing.
const json::Value* ParamReader::find(std::string_view name) const {
  if (failed()) return nullptr;
  const json::Object* object = params_.if_object();
  return object ? object->find(name) : nullptr;
}

void ParamReader::missing(std::string_view name) {
  if (!failed()) error_ = ComponentError::missing_param(kind_, name);
}

void ParamReader::invalid(std::string_view name, std::string_view reason) {
  if (!failed()) error_ = ComponentError::invalid_param(kind_, name, reason);
}

void ParamReader::check(bool ok, std::string_view name, std::string_view reason) {
  if (!ok) invalid(name, reason);
}

BuildResult ParamReader::build(ComponentFunction function) const {
  // Only the first recorded problem is returned, and function is discarded in that case.
  if (error_) return std::unexpected(*error_);
  return runtime::sync_handler(std::move(function));
}

// Treating null as absent is what lets a scalar written as null take its fallback.
const json::Value* ParamReader::find_scalar(std::string_view name) const {
  const json::Value* value = find(name);
  return value && !value->is_null() ? value : nullptr;
}

const json::Array* ParamReader::require_array(std::string_view name, std::string_view reason) {
  const json::Value* value = find(name);
  if (!value) {
    missing(name);
    return nullptr;
  }
  const json::Array* items = value->if_array();
  if (!items) invalid(name, reason);
  return items;
}

}  // namespace quennal::components
