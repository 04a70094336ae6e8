/*
 * Turns JSON values into text and reads channels of a run's state without failing on absent or
 * mistyped entries. value_to_text is the one conversion that channel_text, channel_text_view,
 * query_text and dedupe_array all rely on, so changing it changes how each of them prints or
 * compares values. Absent channels come back as function-local statics, so the returned references
 * stay valid after the call.
 */
#include "components/values.h"

#include <set>

#include "json/writer.h"

namespace quennal::components {

std::string value_to_text(const json::Value& value) {
  // Checked before the string case so that null gives "" and not the JSON text null.
  if (value.is_null()) return {};
  if (const std::string* text = value.if_string()) return *text;
  return json::to_string(value);
}

runtime::UpdateMap single(std::string key, json::Value value) {
  runtime::UpdateMap update;
  update.set(std::move(key), std::move(value));
  return update;
}

const json::Value& channel_value(const runtime::GraphState& state, std::string_view name) {
  static const json::Value kNull;
  const json::Value* value = state.channels.find(name);
  return value ? *value : kNull;
}

std::string channel_text(const runtime::GraphState& state, std::string_view name) {
  return value_to_text(channel_value(state, name));
}

std::string_view channel_text_view(const runtime::GraphState& state, std::string_view name,
                                   std::string& storage) {
  const json::Value& value = channel_value(state, name);
  // A string value is returned as a view into the state, valid only while that channel's value
  // lives; only other kinds are written into storage.
  if (const std::string* text = value.if_string()) return *text;
  storage = value_to_text(value);
  return storage;
}

const json::Array& channel_list(const runtime::GraphState& state, std::string_view name) {
  static const json::Array kEmpty;
  const json::Array* items = channel_value(state, name).if_array();
  return items ? *items : kEmpty;
}

std::string query_text(const json::Object& channels, std::string_view query) {
  if (const json::Value* value = channels.find(query)) {
    std::string text = value_to_text(*value);
    // A channel that exists but gives empty text, such as null or "", falls back to the query
    // itself.
    if (!text.empty()) return text;
  }
  return std::string(query);
}

const json::Value* resolve_path(const json::Value& root, std::string_view path) {
  const json::Value* current = &root;
  for (;;) {
    // Example: path "a.b" looks up "a", drops "a.", then looks up "b" with dot at npos and returns
    // it; substr(0, npos) takes the whole rest.
    const std::size_t dot = path.find('.');
    const json::Object* object = current->if_object();
    if (!object) return nullptr;
    current = object->find(path.substr(0, dot));
    if (!current) return nullptr;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

json::Array dedupe_array(json::Array items, std::optional<std::string_view> key) {
  std::set<std::string, std::less<>> seen;
  json::Array kept;
  for (json::Value& item : items) {
    const json::Object* object = item.if_object();
    // Items that are not objects, or objects without key, are keyed by their whole text; so 1 and
    // "1" both give "1" and only the first is kept.
    const json::Value* member = key && object ? object->find(*key) : nullptr;
    if (seen.insert(value_to_text(member ? *member : item)).second) kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace quennal::components
